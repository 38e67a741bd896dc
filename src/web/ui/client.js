// Requests to the gateway: JSON calls, uploads, downloads and event streams,
// all with paths relative to the page, carrying the session's CSRF token.

const TOKEN_KEY = 'ostrel-web-token';
let memoryToken = null;
let errorHook = null;

// The token lives in this origin's storage; without storage (private
// browsing) in memory only, so a reload then means signing in again.
export function getToken() {
  try {
    const stored = localStorage.getItem(TOKEN_KEY);
    if (stored) return stored;
  } catch {
    // storage unavailable
  }
  return memoryToken;
}

export function setToken(token) {
  memoryToken = token || null;
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // storage unavailable: the token stays in memory
  }
}

export function setApiHooks(hooks) {
  errorHook = hooks && hooks.onError ? hooks.onError : null;
}

export class ApiError extends Error {
  constructor(status, code, detail, retryAfter) {
    super(detail || code);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.detail = detail || '';
    this.retryAfter = retryAfter;
  }
}

function withQuery(path, query) {
  if (!query) return path;
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) {
    if (v !== undefined && v !== null && v !== '') params.append(k, String(v));
  }
  const text = params.toString();
  if (!text) return path;
  return `${path}${path.includes('?') ? '&' : '?'}${text}`;
}

function retryAfterOf(response, fromBody) {
  if (typeof fromBody === 'number' && fromBody >= 0) return fromBody;
  const header = response.headers.get('Retry-After');
  const seconds = header ? Number(header) : NaN;
  return Number.isFinite(seconds) && seconds >= 0 ? seconds : undefined;
}

// The error of a failed answer: the gateway's {error: {code, message}}
// when it sent one, else what the status and body tell.
export async function errorFrom(response) {
  let text = '';
  try {
    text = await response.text();
  } catch {
    // the body is lost; the status still speaks
  }
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = undefined;
  }
  const fallback = response.status === 401 ? 'unauthenticated' : `http_${response.status}`;
  if (parsed && typeof parsed === 'object' && parsed.error && typeof parsed.error === 'object') {
    const e = parsed.error;
    const code = typeof e.code === 'string' && e.code ? e.code : fallback;
    const message = typeof e.message === 'string' ? e.message : '';
    return new ApiError(response.status, code, message, retryAfterOf(response, e.retry_after));
  }
  const detail = parsed === undefined ? text.trim().slice(0, 300) : '';
  return new ApiError(response.status, fallback, detail, retryAfterOf(response));
}

function report(error, quiet) {
  if (!quiet && errorHook) errorHook(error);
  return error;
}

async function parseBody(response) {
  if (response.status === 204) return {};
  const text = await response.text();
  if (!text.trim()) return {};
  try {
    const value = JSON.parse(text);
    return value === null ? {} : value;
  } catch {
    throw new ApiError(response.status, 'bad_response', '');
  }
}

export async function request(method, path, options = {}) {
  const { query, body, raw, quiet, signal } = options;
  const headers = { Accept: 'application/json' };
  const token = getToken();
  if (token) headers['X-CSRF-Token'] = token;
  let payload;
  if (body !== undefined) {
    if (body instanceof Blob) {
      payload = body;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      payload = JSON.stringify(body);
      headers['Content-Type'] = 'application/json';
    }
  }
  let response;
  try {
    response = await fetch(withQuery(path, query), {
      method,
      headers,
      body: payload,
      credentials: 'same-origin',
      cache: 'no-store',
      signal,
    });
  } catch (e) {
    if (e && e.name === 'AbortError') throw e;
    throw report(new ApiError(0, 'network', ''), quiet);
  }
  if (!response.ok) throw report(await errorFrom(response), quiet);
  if (raw) return response;
  try {
    return await parseBody(response);
  } catch (e) {
    throw report(e, quiet);
  }
}

export const api = {
  get: (path, query, options) => request('GET', path, { ...options, query }),
  post: (path, body, options) => request('POST', path, { ...options, body }),
  put: (path, body, options) => request('PUT', path, { ...options, body }),
  del: (path, body, options) => request('DELETE', path, { ...options, body }),
};

function abortError(message) {
  return new DOMException(message, 'AbortError');
}

// POSTs a file with upload progress (0 to 1). Returns the answer's promise
// and a function that aborts the upload.
export function uploadFile(path, file, onProgress) {
  const xhr = new XMLHttpRequest();
  const promise = new Promise((resolve, reject) => {
    xhr.open('POST', path);
    xhr.withCredentials = true;
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.setRequestHeader('Accept', 'application/json');
    const token = getToken();
    if (token) xhr.setRequestHeader('X-CSRF-Token', token);
    xhr.upload.onprogress = (e) => {
      if (onProgress && e.lengthComputable && e.total > 0) onProgress(e.loaded / e.total);
    };
    xhr.onabort = () => reject(abortError('The upload was cancelled.'));
    xhr.onerror = () => reject(report(new ApiError(0, 'network', ''), false));
    xhr.onload = async () => {
      const retry = xhr.getResponseHeader('Retry-After');
      const response = new Response(xhr.status === 204 ? null : xhr.responseText, {
        status: xhr.status,
        headers: retry ? { 'Retry-After': retry } : {},
      });
      try {
        if (!response.ok) throw report(await errorFrom(response), false);
        resolve(await parseBody(response));
      } catch (e) {
        reject(e);
      }
    };
    xhr.send(file);
  });
  return { promise, abort: () => xhr.abort() };
}

export function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

export function filenameFrom(response, fallback) {
  const header = response.headers.get('Content-Disposition') || '';
  const extended = /filename\*\s*=\s*UTF-8''([^;]+)/i.exec(header);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      // malformed escapes: try the plain form
    }
  }
  const plain = /filename\s*=\s*(?:"([^"]*)"|([^;]+))/i.exec(header);
  const name = plain ? (plain[1] ?? plain[2] ?? '').trim() : '';
  return name || fallback;
}

// A server-sent-events stream. The gateway's own event named "error" is a
// MessageEvent; the transport's error is a plain Event.
export function openStream(path, handlers) {
  const token = getToken();
  const url = token ? `${path}${path.includes('?') ? '&' : '?'}token=${encodeURIComponent(token)}` : path;
  const source = new EventSource(url);
  for (const [name, fn] of Object.entries(handlers.events || {})) {
    source.addEventListener(name, (ev) => {
      if (!(ev instanceof MessageEvent)) return;
      let data = {};
      if (ev.data) {
        try {
          data = JSON.parse(ev.data);
        } catch {
          return;
        }
      }
      fn(data);
    });
  }
  source.addEventListener('open', () => handlers.open && handlers.open());
  source.addEventListener('error', (ev) => {
    if (ev instanceof MessageEvent) return;
    if (handlers.failed) handlers.failed(source.readyState === EventSource.CLOSED);
  });
  return source;
}
