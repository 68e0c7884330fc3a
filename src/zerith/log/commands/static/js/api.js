// Talking to the viewer's server: every JSON request of the page goes
// through here. An answer other than 2xx becomes an ApiError carrying the
// server's JSON body when there is one.

export class ApiError extends Error {
  constructor(status, body) {
    super((body && (body.error || body.detail)) || `HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
}

async function getJSON(path) {
  const response = await fetch(path, { headers: { Accept: "application/json" } });
  let body = null;
  try {
    body = await response.json();
  } catch {
    body = null;
  }
  if (!response.ok) throw new ApiError(response.status, body);
  return body;
}

const part = encodeURIComponent;
const query = (params) => new URLSearchParams(
  Object.entries(params).filter(([, value]) => value !== undefined && value !== null)).toString();

export const api = {
  viewer: () => getJSON("/viewer"),
  archives: (offset, limit) => getJSON(`/results?${query({ offset, limit })}`),
  archive: (resultId) => getJSON(`/results/${part(resultId)}`),
  section: (resultId, sectionId) => getJSON(`/results/${part(resultId)}/sections/${part(sectionId)}`),
  sectionLog: (resultId, sectionId, offset, limit) =>
    getJSON(`/results/${part(resultId)}/sections/${part(sectionId)}/log?${query({ offset, limit })}`),
  executions: (resultId, sectionId) =>
    getJSON(`/results/${part(resultId)}/sections/${part(sectionId)}/executions`),
  execution: (resultId, sectionId, executionId) =>
    getJSON(`/results/${part(resultId)}/sections/${part(sectionId)}/executions/${part(executionId)}`),
};
