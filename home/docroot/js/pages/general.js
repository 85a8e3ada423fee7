import { post } from '../api.js';
import { $, h, clear, attempt, date } from '../dom.js';

// System messages are written by the server itself, with their texts escaped by it, and may hold links
// ("./admin/users/edit?id=..."). They are read into an inert document and only text, line breaks,
// emphasis and links are carried over; a relative link is taken from the site's root.
const KEEP = new Set(['B', 'STRONG', 'I', 'EM', 'BR', 'CODE', 'A']);
function carry(node, into) {
  for (const child of node.childNodes) {
    if (child.nodeType === Node.TEXT_NODE) into.append(child.textContent);
    else if (child.nodeType === Node.ELEMENT_NODE && KEEP.has(child.tagName)) {
      const el = document.createElement(child.tagName.toLowerCase());
      if (child.tagName === 'A') {
        const href = child.getAttribute('href') ?? '';
        const url = new URL(href.replace(/^\.\//, '/'), location.origin);
        if (url.origin === location.origin) el.setAttribute('href', url.pathname + url.search + url.hash);
      }
      carry(child, el);
      into.append(el);
    } else if (child.nodeType === Node.ELEMENT_NODE) carry(child, into);
  }
}
export function messageContent(html) {
  const out = document.createDocumentFragment();
  carry(new DOMParser().parseFromString(String(html), 'text/html').body, out);
  return out;
}

const SEVERITY = ['Information', 'Warning', 'Error'];
attempt(async () => {
  const messages = (await post('/admin/general/messages')) ?? [];
  const list = clear($('#messages'));
  for (const m of messages) list.append(h('li', {}, h('strong', {}, SEVERITY[m.severity] ?? `Severity ${m.severity}`), ' ', h('span', { class: 'muted' }, date(m.timestamp)), h('br'), messageContent(m.message)));
  if (!messages.length) list.append(h('li', { class: 'muted' }, 'No messages.'));
});
