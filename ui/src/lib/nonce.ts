import { getNonce, setNonce } from 'get-nonce';

// The served policy allows inline styles only with the nonce the shell wrote
// into the page's own <style>; libraries that inject a <style> must carry it.
export function adoptPageNonce(): void {
  const style = document.querySelector('style');
  const nonce = style?.nonce || style?.getAttribute('nonce') || '';
  if (nonce) setNonce(nonce);
}

export function styleNonce(): string | undefined {
  return getNonce();
}
