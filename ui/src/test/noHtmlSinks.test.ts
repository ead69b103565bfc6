/// <reference types="vite/client" />
import { describe, expect, it } from 'vitest';

// Nothing from the program, a model, a file or the terms is ever parsed as
// HTML, and no code writes style attribute strings (the policy forbids them).
const FORBIDDEN = [
  'innerHTML',
  'outerHTML',
  'insertAdjacentHTML',
  'document.write',
  'dangerouslySetInnerHTML',
  "setAttribute('style'",
  'setAttribute("style"',
  'cssText',
];

const files = import.meta.glob(['../**/*.{ts,tsx}', '!../**/*.test.{ts,tsx}'], {
  query: '?raw',
  import: 'default',
  eager: true,
}) as Record<string, string>;

describe('ui/src', () => {
  it('uses no HTML or style-string sink', () => {
    expect(Object.keys(files).length).toBeGreaterThan(20);
    const found = Object.entries(files).flatMap(([file, text]) =>
      FORBIDDEN.filter((word) => text.includes(word)).map((word) => `${file}: ${word}`),
    );
    expect(found).toEqual([]);
  });
});
