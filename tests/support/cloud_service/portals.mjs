// File-request portals and their packages for the cloud service double. The service part
// answers the client's portal and package routes; the commands let a test act as the outside
// sender (a package lands in the portal's destination folder of the tree) and read the
// records back.
//
//   GET /portals                      {"portals":[...]} (deleted portals stay listed, revoked)
//   POST /portals                     NewPortal → {token, url}; no destPath: "Requests/<name>"
//   PATCH /portals/{token}            PortalPatch (expiresSecs 0: no expiry, "" password: none)
//   DELETE /portals/{token}           revoked
//   POST /portals/{token}/duplicate   a copy named "<name> (copy)" → {token, url}
//   GET /portals/packages?since=t     {"packages":[...changed at or after t, all for 0], "now"}
//   DELETE /portals/packages/{id}     the record (the files stay)
//
// Commands: portals (with passwords and the bodies they were made from), packages,
// add_package {portal, senderName, senderEmail, packageName, message, tag, status, files:
// [{name, data_base64}], createdAt, completedAt, path, count} → {package, path}, set_package
// {package, set: {...members}}, set_now {now} (null: the wall clock).
export function portalRoutes({ tree, clean, ensureFolders, putFile, json, err }) {
  const portals = [];
  const packages = [];
  let nextPortal = 1;
  let nextPackage = 1;
  let fixedNow = null;
  const now = () => fixedNow ?? Math.floor(Date.now() / 1000);
  const pub = ({ password, changedAt, ...p }) => p;
  const pubPackage = ({ changedAt, ...p }) => p;

  function make(body) {
    const t = `p${nextPortal++}`;
    const p = {
      token: t, url: `https://portals.invalid/p/${t}`, name: body.name, message: body.message ?? '',
      destPath: body.destPath != null ? clean(body.destPath) : `Requests/${body.name}`,
      requireEmail: body.requireEmail ?? true, hasPassword: !!body.password, password: body.password || null,
      maxPackageBytes: body.maxPackageBytes ?? 0, maxDailyBytes: body.maxDailyBytes ?? 0,
      notifyEmails: body.notifyEmails ?? '', expiresAt: body.expiresSecs ? now() + body.expiresSecs : null,
      enabled: true, revoked: false, createdAt: now(), packages: 0, bytes: 0, body,
    };
    portals.push(p);
    ensureFolders(p.destPath);
    return p;
  }

  function service(path, m, q, parsed) {
    if (path === '/portals' && m === 'GET') return json(200, { portals: portals.map(({ body, ...p }) => pub(p)) });
    if (path === '/portals' && m === 'POST') {
      if (typeof parsed?.name !== 'string' || !parsed.name.trim()) return err(400, 'name required');
      const p = make(parsed);
      return json(200, { token: p.token, url: p.url });
    }
    if (path === '/portals/packages' && m === 'GET') {
      const since = Number(q.get('since'));
      if (!Number.isInteger(since)) return err(400, 'bad since');
      const list = packages.filter((p) => since === 0 || p.changedAt >= since).map(pubPackage);
      return json(200, { packages: list, now: now() });
    }
    if (path.startsWith('/portals/packages/') && m === 'DELETE') {
      const id = decodeURIComponent(path.slice('/portals/packages/'.length));
      const i = packages.findIndex((p) => p.id === id);
      if (i < 0) return err(404, 'no such package');
      packages.splice(i, 1);
      return json(200, {});
    }
    const dup = path.match(/^\/portals\/([^/]+)\/duplicate$/);
    if (dup && m === 'POST') {
      const src = portals.find((p) => p.token === decodeURIComponent(dup[1]));
      if (!src) return err(404, 'no such portal');
      const p = make({ ...src.body, name: `${src.name} (copy)`, destPath: src.destPath });
      return json(200, { token: p.token, url: p.url });
    }
    const one = path.match(/^\/portals\/([^/]+)$/);
    if (one && (m === 'PATCH' || m === 'DELETE')) {
      const p = portals.find((x) => x.token === decodeURIComponent(one[1]));
      if (!p) return err(404, 'no such portal');
      if (m === 'DELETE') { p.revoked = true; return json(200, {}); }
      const c = parsed || {};
      if (c.name != null) p.name = c.name;
      if (c.destPath != null) { p.destPath = clean(c.destPath); ensureFolders(p.destPath); }
      if (c.message != null) p.message = c.message;
      if (c.requireEmail != null) p.requireEmail = c.requireEmail;
      if (c.password != null) { p.password = c.password || null; p.hasPassword = !!c.password; }
      if (c.maxPackageBytes != null) p.maxPackageBytes = c.maxPackageBytes;
      if (c.maxDailyBytes != null) p.maxDailyBytes = c.maxDailyBytes;
      if (c.notifyEmails != null) p.notifyEmails = c.notifyEmails;
      if (c.expiresSecs != null) p.expiresAt = c.expiresSecs === 0 ? null : now() + c.expiresSecs;
      if (c.enabled != null) p.enabled = c.enabled;
      return json(200, {});
    }
    return null;
  }

  function command(c) {
    switch (c.op) {
      case 'portals': return { portals };
      case 'packages': return { packages };
      case 'set_now': fixedNow = c.now ?? null; return {};
      case 'add_package': {
        const portal = portals.find((p) => p.token === c.portal);
        if (!portal) return { error: 'no such portal' };
        const id = `k${nextPackage++}`;
        const folderName = `${c.packageName || 'package'}-${id}`;
        const folder = c.path !== undefined ? c.path : (portal.destPath ? `${portal.destPath}/${folderName}` : folderName);
        let bytes = 0;
        const files = c.files || [];
        if (folder != null) ensureFolders(folder);
        for (const f of files) {
          const data = Buffer.from(f.data_base64 || '', 'base64');
          bytes += data.length;
          if (!putFile(`${folder}/${f.name}`, data)) return { error: 'cannot store there' };
        }
        const status = c.status || 'complete';
        const p = {
          id, portalToken: portal.token, portalName: portal.name, senderName: c.senderName ?? null,
          senderEmail: c.senderEmail ?? null, packageName: c.packageName ?? null, message: c.message ?? null,
          tag: c.tag ?? null, folder: folderName, path: folder, status, error: null,
          files: c.count ?? files.length, bytes, declaredFiles: files.length, declaredBytes: bytes,
          createdAt: c.createdAt ?? now(), completedAt: c.completedAt !== undefined ? c.completedAt : (status === 'complete' ? now() : null),
          changedAt: now(),
        };
        packages.push(p);
        portal.packages += 1;
        portal.bytes += bytes;
        return { package: id, path: folder };
      }
      case 'set_package': {
        const p = packages.find((x) => x.id === c.package);
        if (!p) return { error: 'no such package' };
        for (const [k, v] of Object.entries(c.set || {})) p[k] = v;
        p.changedAt = now();
        return {};
      }
      default: return null;
    }
  }

  return { service, command, tree };
}
