import { describe, expect, it } from 'vitest';
import { formatFileSize, formatModelSize } from './format';

describe('formatFileSize (binary units)', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5 * 1048576 + 104858, '5.1 MB'],
  ])('%i bytes -> %s', (bytes, text) => expect(formatFileSize(bytes)).toBe(text));
});

describe('formatModelSize (decimal units)', () => {
  it.each([
    [0, '0 bytes'],
    [999_999, '999999 bytes'],
    [1_000_000, '1 MB'],
    [548_000_000, '548 MB'],
    [999_999_999, '1000 MB'],
    [1_000_000_000, '1.0 GB'],
    [4_370_000_000, '4.4 GB'],
  ])('%i bytes -> %s', (bytes, text) => expect(formatModelSize(bytes)).toBe(text));
});
