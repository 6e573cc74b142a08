// Readers that turn whatever the agent answered into the value a view expects: a missing or
// mistyped field counts as empty, zero or false, never as an exception.
export type Obj = Record<string, unknown>;

export function obj(v: unknown): Obj {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {};
}
export function arr(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}
export function str(v: unknown, fallback = ''): string {
  return typeof v === 'string' ? v : fallback;
}
export function optStr(v: unknown): string | null {
  return typeof v === 'string' ? v : null;
}
export function num(v: unknown, fallback = 0): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : fallback;
}
export function optNum(v: unknown): number | null {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}
export function bool(v: unknown): boolean {
  return v === true;
}
