// The ways a failure becomes text on screen. A command rejects with its
// `ApiError` value, the shell with a plain text, our own code with an
// exception: which of them a screen tells the user is its choice.

function nonEmpty(text: unknown): string | undefined {
  if (text === undefined || text === null) return undefined;
  const s = String(text);
  return s === '' ? undefined : s;
}

// Only an exception speaks for itself; for anything else, the screen's own
// fixed text (a command's error value is not an exception).
export function exceptionText(e: unknown, fixed: string): string {
  return (e instanceof Error && nonEmpty(e.message)) || fixed;
}

// A message the failure carries: an exception's, or a command's error value's.
// A bare text is not one (the chat shows its own words for it).
export function messageText(e: unknown, fixed: string): string {
  return typeof e === 'string' ? fixed : rejectionText(e, fixed);
}

// The failure's own words: the text the call was rejected with, or the
// message of an exception or of a command's error value; else `fixed`.
export function rejectionText(e: unknown): string | undefined;
export function rejectionText(e: unknown, fixed: string): string;
export function rejectionText(e: unknown, fixed?: string): string | undefined {
  if (typeof e === 'string') return nonEmpty(e) ?? fixed;
  if (e !== null && typeof e === 'object' && 'message' in e) return nonEmpty((e as { message: unknown }).message) ?? fixed;
  return fixed;
}
