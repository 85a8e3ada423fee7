// Calls to the JSON API of this server. Every change is a POST carrying the session's CSRF token, which
// the page got from the server in its csrf-token meta tag; reads are GETs. Failures become ApiError with
// a text fit to show as it is (the server's entities decoded).

const NAMED = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

/** The text with its HTML character references replaced by the characters. */
export function decodeEntities(text) {
  return String(text ?? '').replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : whole;
    }
    return NAMED[name.toLowerCase()] ?? whole;
  });
}

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function csrfToken() {
  return document.querySelector('meta[name="csrf-token"]')?.getAttribute('content') ?? '';
}

/** Name/value pairs from an object (arrays give one pair per element) or a FormData. */
function pairs(params) {
  const out = new URLSearchParams();
  if (!params) return out;
  const entries = params instanceof FormData || params instanceof URLSearchParams ? params.entries() : Object.entries(params);
  for (const [name, value] of entries) {
    if (Array.isArray(value)) value.forEach((v) => out.append(name, String(v)));
    else if (value !== undefined && value !== null) out.append(name, String(value));
  }
  return out;
}

async function errorText(response) {
  const body = await response.text();
  // The API's error object, whatever type the answer was labelled with.
  try {
    const error = JSON.parse(body)?.error;
    if (typeof error === 'string' && error) return decodeEntities(error).trim();
  } catch {
    // not JSON: an error page, or nothing
  }
  if ((response.headers.get('Content-Type') ?? '').includes('html') && body) {
    // The server's error page: its message, read from an inert document, never put into this one.
    const doc = new DOMParser().parseFromString(body, 'text/html');
    const text = doc.querySelector('.error-message')?.textContent ?? doc.querySelector('h2')?.textContent;
    if (text) return text.trim();
  }
  if (response.status === 403) return 'You do not have permission to do this.';
  return `${response.status} ${response.statusText}`.trim();
}

/**
 * A request to path; GET params go in the query, POST params in a form body with the token. The answer's
 * JSON (its text with text: true), or null for an empty answer. Raises ApiError; a 403 says the permission is missing.
 */
export async function call(path, { method = 'GET', params, text: asText = false } = {}) {
  const body = pairs(params);
  let url = path;
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (method === 'GET') {
    const query = body.toString();
    if (query) url += (url.includes('?') ? '&' : '?') + query;
  } else {
    body.set('CSRFToken', csrfToken());
    init.headers.CSRFToken = csrfToken();
    init.body = body;
  }
  const response = await fetch(url, init);
  if (!response.ok) {
    const text = await errorText(response);
    throw new ApiError(response.status, response.status === 403 ? `Permission denied: ${text}` : text);
  }
  const text = await response.text();
  // A request without a session is answered with the login form in place of the answer.
  if ((response.headers.get('Content-Type') ?? '').includes('html') && text.includes('v_security_check')) {
    throw new ApiError(401, 'Your session has ended: please log in again.');
  }
  if (asText) return text;
  if (!text.trim()) return null;
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(response.status, 'The server sent an answer that is not JSON.');
  }
}

export const get = (path, params) => call(path, { params });
export const post = (path, params) => call(path, { method: 'POST', params });
/** A POST whose answer is plain text (the output of a test run). */
export const postText = (path, params) => call(path, { method: 'POST', params, text: true });
