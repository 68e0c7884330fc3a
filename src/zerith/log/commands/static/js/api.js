// Talking to the viewer's server: every JSON request of the page goes
// through here. An answer other than 2xx, or one that is not a JSON object,
// becomes an ApiError (carrying the server's JSON body when there is one),
// so that no view ever works on half an answer.

export class ApiError extends Error {
  constructor(status, body, message = "") {
    super(message || (body && (body.error || body.detail)) || `HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
}

async function getJSON(path) {
  let response;
  try {
    response = await fetch(path, { headers: { Accept: "application/json" } });
  } catch {
    throw new ApiError(0, null, "The viewer's server cannot be reached");
  }
  let text = "";
  try {
    text = await response.text();
  } catch {
    throw new ApiError(response.status, null, "The server's answer broke off");
  }
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    body = undefined;
  }
  if (!response.ok) throw new ApiError(response.status, body && typeof body === "object" ? body : null);
  if (!body || typeof body !== "object" || Array.isArray(body)) {
    throw new ApiError(response.status, null, "The server's answer could not be read (no JSON object)");
  }
  return body;
}

const part = encodeURIComponent;
const query = (params) => new URLSearchParams(
  Object.entries(params).filter(([, value]) => value !== undefined && value !== null)).toString();
const sectionPath = (resultId, sectionId) => `/results/${part(resultId)}/sections/${part(sectionId)}`;

export const api = {
  viewer: () => getJSON("/viewer"),
  archives: (offset, limit) => getJSON(`/results?${query({ offset, limit })}`),
  archive: (resultId) => getJSON(`/results/${part(resultId)}`),
  section: (resultId, sectionId) => getJSON(sectionPath(resultId, sectionId)),
  sectionLog: (resultId, sectionId, offset, limit, unit) =>
    getJSON(`${sectionPath(resultId, sectionId)}/log?${query({ offset, limit, unit })}`),
  outcome: (resultId, sectionId) => getJSON(`${sectionPath(resultId, sectionId)}/outcome`),
  executions: (resultId, sectionId, offset, limit) =>
    getJSON(`${sectionPath(resultId, sectionId)}/executions?${query({ offset, limit })}`),
  // `before`: the page that ends just before that line, in place of `offset`.
  execution: (resultId, sectionId, executionId, { offset, before, limit }) =>
    getJSON(`${sectionPath(resultId, sectionId)}/executions/${part(executionId)}?${query({ offset, before, limit })}`),
};
