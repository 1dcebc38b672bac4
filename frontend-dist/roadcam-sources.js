// The keyed road-camera sources; the cameras layer fills the table.

export const KEYED_ROADCAM_SOURCES = [];

export function keyedSourceFields(source) {
  return Array.isArray(source?.fields) && source.fields.length > 0 ? source.fields : [`${source?.key}Key`];
}

export function keyedSourceByKey(key) {
  return KEYED_ROADCAM_SOURCES.find((s) => s.key === key) ?? null;
}
