// An OpenID Connect provider for the sign-in tests, on 127.0.0.1 with a port the system
// picks. One public native client (PKCE, loopback redirect, refresh_token grant) and one
// account. The login page is this script's own plain form (no development interactions):
// the test plays the browser and posts it. Prints one JSON line {"issuer","port"} once
// listening; exits when its standard input closes.
//
// Environment: OIDC_CLIENT_ID (default "kavri-desktop"), OIDC_ACCESS_TTL seconds (default
// 3600), OIDC_USER / OIDC_PASSWORD (default alice / wonderland), OIDC_ISSUER_SUFFIX.
import http from 'node:http';
import Provider, { interactionPolicy } from 'oidc-provider';

const clientId = process.env.OIDC_CLIENT_ID || 'kavri-desktop';
const accessTtl = Number(process.env.OIDC_ACCESS_TTL || 3600);
const user = process.env.OIDC_USER || 'alice';
const password = process.env.OIDC_PASSWORD || 'wonderland';

const server = http.createServer();
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const { port } = server.address();
// OIDC_ISSUER_SUFFIX makes the document name an issuer other than the address it is served at.
const issuer = `http://127.0.0.1:${port}${process.env.OIDC_ISSUER_SUFFIX || ''}`;

const accounts = {
  [user]: {
    sub: `sub-${user}`,
    preferred_username: user,
    email: `${user}@example.test`,
    email_verified: true,
    plan: ['pro', 'x'],
  },
};

// The client sends prompt=select_account; the login form resolves it with the others.
const policy = interactionPolicy.base();
policy.add(new interactionPolicy.Prompt({ name: 'select_account', requestable: true }));

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    application_type: 'native',
    token_endpoint_auth_method: 'none',
    redirect_uris: ['http://127.0.0.1/callback'],
    grant_types: ['authorization_code', 'refresh_token'],
    response_types: ['code'],
  }],
  claims: {
    openid: ['sub'],
    profile: ['preferred_username', 'plan'],
    email: ['email', 'email_verified'],
  },
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  conformIdTokenClaims: false,
  features: { devInteractions: { enabled: false } },
  interactions: {
    policy,
    url: (ctx, interaction) => `/interaction/${interaction.uid}`,
  },
  // The desktop client asks for offline_access with prompt=select_account, not consent.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  ttl: { AccessToken: accessTtl, IdToken: 3600, RefreshToken: 86400, Interaction: 600, Session: 3600, Grant: 86400 },
  cookies: { keys: ['kavri-test-cookie-key'] },
  pkce: { required: () => true },
  findAccount: async (ctx, sub) => {
    const entry = Object.values(accounts).find((a) => a.sub === sub);
    if (!entry) return undefined;
    return { accountId: sub, claims: async () => ({ ...entry }) };
  },
});

function page(res, status, body) {
  res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
  res.end(`<!doctype html><title>Sign in</title>${body}`);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let data = '';
    req.on('data', (c) => { data += c; if (data.length > 65536) reject(new Error('body too large')); });
    req.on('end', () => resolve(new URLSearchParams(data)));
    req.on('error', reject);
  });
}

async function interaction(req, res, uid, action) {
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return page(res, 400, '<p>wrong interaction</p>');
  if (req.method === 'GET' && !action) {
    return page(res, 200, `<h1>Sign in</h1><form method="post" action="/interaction/${uid}/login">`
      + '<input type="text" name="login"><input type="password" name="password">'
      + '<button type="submit">Sign in</button></form>');
  }
  if (req.method === 'POST' && action === 'login') {
    const form = await readBody(req);
    if (form.get('login') !== user || form.get('password') !== password) {
      return page(res, 401, `<p>wrong user name or password</p><form method="post" action="/interaction/${uid}/login">`
        + '<input type="text" name="login"><input type="password" name="password"></form>');
    }
    const { params } = details;
    const grant = new provider.Grant({ accountId: accounts[user].sub, clientId: params.client_id });
    grant.addOIDCScope(String(params.scope));
    const grantId = await grant.save();
    const result = { login: { accountId: accounts[user].sub }, consent: { grantId }, select_account: {} };
    return provider.interactionFinished(req, res, result, { mergeWithLastSubmission: false });
  }
  return page(res, 404, '<p>not found</p>');
}

const callback = provider.callback();
server.on('request', (req, res) => {
  const m = /^\/interaction\/([^/?]+)(?:\/([a-z]+))?/.exec(req.url);
  if (m) {
    interaction(req, res, m[1], m[2]).catch((err) => page(res, 500, `<p>${String(err.message).replace(/</g, '&lt;')}</p>`));
    return;
  }
  callback(req, res);
});

process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
