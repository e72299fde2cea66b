// The account's branding for the cloud service double: the record and the stored logo. Every
// change moves updatedAt on by one.
//
//   GET /branding         {allowed, name, hasLogo, logoMime, logoBytes, updatedAt}
//   PUT /branding         {"name"} → the record (403 while branding is not allowed)
//   GET /branding/logo    the stored bytes with their type; 404 without a logo
//   PUT /branding/logo    the body as the logo: Content-Type one of image/png, image/jpeg,
//                         image/webp (415), "x-kavri-size" equal to the body (400), at most
//                         512 KiB (413) → the record
//   DELETE /branding/logo → the record
//
// Commands: branding → {branding, logo_base64}; set_branding {allowed, name, updatedAt,
// logo_base64 (null: none), logoMime}.
export function brandingRoutes({ json, err }) {
  const b = { allowed: true, name: '', logo: null, logoMime: null, updatedAt: 1 };
  const types = ['image/png', 'image/jpeg', 'image/webp'];
  const record = () => ({
    allowed: b.allowed, name: b.name, hasLogo: b.logo != null, logoMime: b.logoMime,
    logoBytes: b.logo ? b.logo.length : null, updatedAt: b.updatedAt,
  });

  function service(path, m, req, parsed, body, bodySize) {
    if (path === '/branding' && m === 'GET') return json(200, record());
    if (path === '/branding' && m === 'PUT') {
      if (typeof parsed?.name !== 'string') return err(400, 'name must be a string');
      if (!b.allowed) return err(403, 'branding needs a paid plan');
      b.name = parsed.name;
      b.updatedAt += 1;
      return json(200, record());
    }
    if (path === '/branding/logo' && m === 'GET') {
      if (!b.logo) return err(404, 'no logo');
      return { status: 200, headers: { 'content-type': b.logoMime }, body: b.logo };
    }
    if (path === '/branding/logo' && m === 'PUT') {
      const type = req.headers['content-type'] || '';
      if (!b.allowed) return err(403, 'branding needs a paid plan');
      if (!types.includes(type)) return err(415, `unsupported type ${type}`);
      if (req.headers['x-kavri-size'] !== String(bodySize)) return err(400, 'x-kavri-size does not match the body');
      if (bodySize > 524288) return err(413, 'logo too large');
      b.logo = body;
      b.logoMime = type;
      b.updatedAt += 1;
      return json(200, record());
    }
    if (path === '/branding/logo' && m === 'DELETE') {
      b.logo = null;
      b.logoMime = null;
      b.updatedAt += 1;
      return json(200, record());
    }
    return null;
  }

  function command(c) {
    switch (c.op) {
      case 'branding': return { branding: record(), logo_base64: b.logo ? b.logo.toString('base64') : null };
      case 'set_branding':
        for (const k of ['allowed', 'name', 'updatedAt']) if (c[k] !== undefined) b[k] = c[k];
        if (c.logo_base64 !== undefined) {
          b.logo = c.logo_base64 == null ? null : Buffer.from(c.logo_base64, 'base64');
          b.logoMime = c.logoMime ?? (b.logo ? 'image/png' : null);
        }
        return {};
      default: return null;
    }
  }

  return { service, command };
}
