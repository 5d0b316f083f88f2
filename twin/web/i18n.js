// Texts, plural rules, number formats and units in the browser. The twin's "locale" message
// brings everything; until it comes the page speaks English with metric units.

const L = {
  lang: 'en',
  dir: 'ltr',
  messages: {},
  plural: (n) => (n !== 1 ? 1 : 0),
  region: { dec: '.', grp: ',', group: 3, group2: 3 },
  units: null,
  serial: 0,
};

// ---- the plural rule: a C expression over n, read by a small parser of our own ------------------
// No eval: the rule comes over the wire.

const TOKEN = /\s*(\d+|n|\|\||&&|==|!=|<=|>=|[-+*/%<>!?:()])/y;

export function compilePlural(expression) {
  const tokens = [];
  const text = String(expression);
  TOKEN.lastIndex = 0;
  let at = 0;
  while (at < text.length) {
    if (/^\s*$/.test(text.slice(at))) break;
    TOKEN.lastIndex = at;
    const m = TOKEN.exec(text);
    if (!m) throw new Error('plural rule: cannot read "' + text.slice(at) + '"');
    tokens.push(m[1]);
    at = TOKEN.lastIndex;
  }
  let i = 0;
  const peek = () => tokens[i];
  const take = (t) => {
    if (tokens[i] !== t) throw new Error('plural rule: expected "' + t + '"');
    i++;
  };
  // Each level returns a function of n.
  const primary = () => {
    const t = tokens[i++];
    if (t === undefined) throw new Error('plural rule: ends early');
    if (t === 'n') return (n) => n;
    if (/^\d+$/.test(t)) {
      const v = Number(t);
      return () => v;
    }
    if (t === '(') {
      const e = ternary();
      take(')');
      return e;
    }
    if (t === '!') {
      const e = primary();
      return (n) => (e(n) ? 0 : 1);
    }
    if (t === '-') {
      const e = primary();
      return (n) => -e(n);
    }
    throw new Error('plural rule: unexpected "' + t + '"');
  };
  const binary = (next, ops) => () => {
    let left = next();
    while (ops[peek()]) {
      const op = ops[tokens[i++]];
      const l = left, r = next();
      left = (n) => op(l(n), r(n));
    }
    return left;
  };
  const idiv = (a, b) => (b === 0 ? 0 : Math.trunc(a / b));
  const imod = (a, b) => (b === 0 ? 0 : a % b);
  const mul = binary(primary, { '*': (a, b) => a * b, '/': idiv, '%': imod });
  const add = binary(mul, { '+': (a, b) => a + b, '-': (a, b) => a - b });
  const rel = binary(add, { '<': (a, b) => +(a < b), '>': (a, b) => +(a > b), '<=': (a, b) => +(a <= b), '>=': (a, b) => +(a >= b) });
  const eq = binary(rel, { '==': (a, b) => +(a === b), '!=': (a, b) => +(a !== b) });
  const and = () => {
    let left = eq();
    while (peek() === '&&') {
      i++;
      const l = left, r = eq();
      left = (n) => (l(n) && r(n) ? 1 : 0);
    }
    return left;
  };
  const or = () => {
    let left = and();
    while (peek() === '||') {
      i++;
      const l = left, r = and();
      left = (n) => (l(n) || r(n) ? 1 : 0);
    }
    return left;
  };
  const ternary = () => {
    const c = or();
    if (peek() !== '?') return c;
    i++;
    const a = ternary();
    take(':');
    const b = ternary();
    return (n) => (c(n) ? a(n) : b(n));
  };
  const f = ternary();
  if (i !== tokens.length) throw new Error('plural rule: "' + tokens[i] + '" left over');
  return (n) => f(Math.abs(Math.trunc(Number(n) || 0)));
}

// ---- printf with positional arguments ------------------------------------------------------------

const SPEC = /%(?:(\d+)\$)?([-+ 0#]*)(\d+)?(?:\.(\d+))?(l{0,2}|z|h)?([sdiufFgxXc%])/g;

export function sprintf(format, ...args) {
  let next = 0;
  return String(format).replace(SPEC, (all, pos, flags, width, prec, len, conv) => {
    if (conv === '%') return '%';
    const v = args[pos ? Number(pos) - 1 : next++];
    let s;
    switch (conv) {
      case 'd': case 'i': case 'u': s = String(Math.trunc(Number(v) || 0)); break;
      case 'f': case 'F': s = fixed(Number(v), prec === undefined ? 6 : Number(prec)); break;
      case 'g': s = prec === undefined ? String(Number(v)) : String(Number(Number(v).toPrecision(Math.max(1, Number(prec))))); break;
      case 'x': s = (Number(v) >>> 0).toString(16); break;
      case 'X': s = (Number(v) >>> 0).toString(16).toUpperCase(); break;
      case 'c': s = typeof v === 'number' ? String.fromCharCode(v) : String(v ?? '').charAt(0); break;
      default: s = v === undefined || v === null ? '' : String(v); if (prec !== undefined) s = s.slice(0, Number(prec));
    }
    if (flags.includes('+') && conv !== 's' && !s.startsWith('-')) s = '+' + s;
    if (width && s.length < Number(width)) {
      const pad = Number(width) - s.length;
      if (flags.includes('-')) s += ' '.repeat(pad);
      else if (flags.includes('0') && conv !== 's') s = (s[0] === '-' || s[0] === '+') ? s[0] + '0'.repeat(pad) + s.slice(1) : '0'.repeat(pad) + s;
      else s = ' '.repeat(pad) + s;
    }
    return s;
  });
}

// Fixed decimals with the region's decimal sign; a value that rounds to zero has no sign.
export function fixed(v, decimals) {
  if (!Number.isFinite(v)) return String(v);
  let s = v.toFixed(decimals);
  if (/^-0(\.0*)?$/.test(s)) s = s.slice(1);
  return s;
}

export function num(v, decimals) {
  const s = fixed(v, decimals);
  return L.region.dec === '.' ? s : s.replace('.', L.region.dec);
}

// ---- texts -----------------------------------------------------------------------------------------

function lookup(ctx, id) {
  const key = ctx ? ctx + '\u0004' + id : id;
  return L.messages[key];
}

// A text written in English where used, translated when shown.
export function _(id, ctx) {
  const t = lookup(ctx, id);
  return typeof t === 'string' && t ? t : Array.isArray(t) && t[0] ? t[0] : id;
}

export function ngettext(one, many, n, ctx) {
  const t = lookup(ctx, one);
  if (Array.isArray(t)) {
    let k = 0;
    try { k = L.plural(n); } catch { k = 0; }
    if (t[k]) return t[k];
  }
  return n === 1 ? one : many;
}

export const tr = (id, ...args) => sprintf(_(id), ...args);

// ---- quantities ------------------------------------------------------------------------------------

// The kinds the twin names ("len", "feed" ...); base units are the machine's.
const METRIC = {
  len: ['mm', 1, 0], fine: ['µm', 1, 0], feed: ['mm/min', 1, 0], speed: ['rpm', 1, 0],
  vc: ['m/min', 1, 0], fz: ['mm', 1, 0], force: ['N', 1, 0], torque: ['N·m', 1, 0], power: ['W', 1, 0],
  temp: ['°C', 1, 0], mass: ['kg', 1, 0], vol: ['mm³', 1, 0], mrr: ['mm³/min', 1, 0], accel: ['mm/s²', 1, 0],
};

function unit(kind) {
  const u = L.units && L.units.q && L.units.q[kind];
  if (u) return { sym: u.sym, f: Number(u.f) || 1, o: Number(u.o) || 0, d: Number(u.d) || 0 };
  const m = METRIC[kind] || ['', 1, 0];
  return { sym: m[0], f: m[1], o: 0, d: m[2] };
}

// A base value in the display unit with its symbol; `decimals` are those of the metric unit.
export function q(kind, value, decimals = 3) {
  const u = unit(kind);
  const s = num(value * u.f + u.o, Math.max(0, decimals + u.d));
  return u.sym ? s + ' ' + u.sym : s;
}

// The number alone, in the display unit.
export function qn(kind, value, decimals = 3) {
  const u = unit(kind);
  return num(value * u.f + u.o, Math.max(0, decimals + u.d));
}

export const qsym = (kind) => unit(kind).sym;

// A typed quantity back into the base unit; NaN when it is no number.
export function qRead(kind, text) {
  const u = unit(kind);
  let s = String(text).trim();
  if (L.region.grp) s = s.split(L.region.grp === '.' && L.region.dec !== '.' ? '.' : '\u0000').join('');
  s = s.replace(L.region.dec, '.');
  const v = parseFloat(s);
  return Number.isFinite(v) ? (v - u.o) / u.f : NaN;
}

// ---- the locale message ----------------------------------------------------------------------------

export function applyLocale(m) {
  if (!m || typeof m !== 'object') return;
  L.lang = m.lang || 'en';
  L.dir = m.dir || 'ltr';
  L.messages = m.messages && typeof m.messages === 'object' ? m.messages : {};
  try {
    L.plural = compilePlural(m.plural || 'n != 1');
  } catch {
    L.plural = () => 0;   // a rule that does not read takes the first form, as the twin does
  }
  if (m.region && typeof m.region === 'object') L.region = { ...L.region, ...m.region };
  L.units = m.units || null;
  L.languages = Array.isArray(m.languages) ? m.languages : [];
  L.serial++;
}

export const locale = () => L;

// Page elements marked with data-i18n (and data-i18n-ctx) are translated when the locale changes.
export function translatePage(root) {
  if (!root || !root.querySelectorAll) return;
  for (const el of root.querySelectorAll('[data-i18n]')) {
    if (!el.dataset.i18nSrc) el.dataset.i18nSrc = el.dataset.i18n || el.textContent;
    el.textContent = _(el.dataset.i18nSrc, el.dataset.i18nCtx);
  }
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = _(el.dataset.i18nTitle);
  if (root.documentElement) {
    root.documentElement.lang = L.lang;
    root.documentElement.dir = L.dir;
  }
}
