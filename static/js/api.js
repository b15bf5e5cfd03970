// The client of the panel's JSON API.

// Raised by the API client; its message is always meant for the user.
export class ApiError extends Error {
  // `data` is the answer's parsed body, for callers that read more than its message.
  constructor(message, data = {}) {
    super(message);
    this.name = "ApiError";
    this.data = data;
  }
}

// What an expired session leads to; the shell puts its login form here.
let onUnauthorized = () => {};

export function whenUnauthorized(handler) {
  onUnauthorized = handler;
}

export async function api(method, path, body, form) {
  const options = {
    method,
    credentials: "same-origin",
    headers: { "X-Requested-With": "panel" },
  };
  if (body !== undefined) {
    if (form) {
      options.body = body;
    } else {
      options.body = JSON.stringify(body);
      options.headers["Content-Type"] = "application/json";
    }
  }
  let res;
  try {
    res = await fetch(path, options);
  } catch {
    throw new ApiError("Server nicht erreichbar");
  }
  let data;
  try {
    data = JSON.parse(await res.text());
  } catch {
    data = {};
  }
  if (res.status === 401 && path !== "/api/login") {
    onUnauthorized();
    throw new ApiError("nicht angemeldet");
  }
  if (res.status < 200 || res.status > 299) {
    const message = data && typeof data === "object" && data.error ? String(data.error) : "";
    throw new ApiError(message || "Fehler " + res.status, data);
  }
  return data;
}
