// Port table keyed by UN/LOCODE and the resolver of AIS destination texts; the table is filled
// with the ships layer.

export const PORTS = {};

export function resolveDestination(text) {
  const code = String(text ?? '').toUpperCase().replace(/[^A-Z0-9]/g, '');
  const port = PORTS[code];
  return port ? { code, ...port } : null;
}
