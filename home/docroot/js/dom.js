// Building the page from data: elements are made with their text set by textContent and attributes by
// setAttribute, so server text is never parsed as markup.

/**
 * A new element. attrs: attributes (false/null/undefined left out, true as ""), except "on" (event
 * handlers by name), "dataset" and "text". children: nodes or texts (texts become text nodes).
 */
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name === 'on') for (const [event, fn] of Object.entries(value)) el.addEventListener(event, fn);
    else if (name === 'text') el.textContent = String(value);
    else if (name === 'dataset') Object.assign(el.dataset, value);
    else el.setAttribute(name, value === true ? '' : String(value));
  }
  append(el, ...children);
  return el;
}

export function append(el, ...children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  el.replaceChildren();
  return el;
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => [...root.querySelectorAll(selector)];

/** Shows text in a message element (class message), of the kind error, ok or info; empty hides it. */
export function say(el, text, kind = 'error') {
  if (!el) return;
  el.className = `message ${kind}`;
  el.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  el.textContent = text ?? '';
}

/** The page's own message line, under its heading. */
export const pageMessage = (text, kind = 'error') => say($('#page-message'), text, kind);

/** Runs an async action; a failure is shown in the message element (default: the page's). */
export async function attempt(action, messageEl) {
  try {
    return await action();
  } catch (e) {
    if (messageEl) say(messageEl, e.message);
    else pageMessage(e.message);
    return undefined;
  }
}

export function led(value, label) {
  const n = Number(value);
  const names = ['failed', 'some services failed', 'ok', 'inactive'];
  return h('span', { class: `led led-${n >= 0 && n <= 3 ? n : 3}`, role: 'img', 'aria-label': label ?? names[n] ?? 'unknown' });
}

/** A date from seconds (or a numeric text) since the epoch, in the reader's zone. */
export function date(seconds) {
  const n = Number(seconds);
  if (!Number.isFinite(n) || n <= 0) return '';
  return new Date(n * 1000).toLocaleString();
}

export function link(href, text) {
  return h('a', { href }, text);
}

/** The query parameter of this page's URL. */
export const param = (name) => new URLSearchParams(location.search).get(name);
