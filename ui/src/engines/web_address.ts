// Whether a typed server address is one web address: http or https, with a host, and no second address
// run into it (text typed after a pre-filled address, "https://a/v1http://b/v1"). The
// back end refuses the same when the settings are saved; here the field says so as it is typed.
const SECOND_SCHEME = /[a-z][a-z0-9+.-]*:\/\//i;

export function is_web_address(text: string): boolean {
  const trimmed = text.trim();
  if (trimmed === "") return false;
  const scheme_end = trimmed.indexOf("://");
  if (scheme_end < 0 || SECOND_SCHEME.test(trimmed.slice(scheme_end + 3))) return false;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return false;
  }
  return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
}
