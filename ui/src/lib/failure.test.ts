import { describe, expect, it } from 'vitest';
import { exceptionText, messageText, rejectionText } from './failure';

// What each rejection becomes: [name, rejection, exceptionText, messageText, rejectionText].
const cases: [string, unknown, string, string, string][] = [
  ['an exception', new Error('boom'), 'boom', 'boom', 'boom'],
  ['an exception without text', new Error(''), 'Fixed', 'Fixed', 'Fixed'],
  ['a command error value', { code: 'ENGINE', message: 'No text available for selected documents' }, 'Fixed',
    'No text available for selected documents', 'No text available for selected documents'],
  ['an error value with an empty message', { code: 'X', message: '' }, 'Fixed', 'Fixed', 'Fixed'],
  ['a number message', { message: 42 }, 'Fixed', '42', '42'],
  ['a text the shell refused with', 'Not enough disk space', 'Fixed', 'Fixed', 'Not enough disk space'],
  ['an empty text', '', 'Fixed', 'Fixed', 'Fixed'],
  ['an object without message', { code: 'X' }, 'Fixed', 'Fixed', 'Fixed'],
  ['nothing', undefined, 'Fixed', 'Fixed', 'Fixed'],
  ['null', null, 'Fixed', 'Fixed', 'Fixed'],
];

describe('failure texts', () => {
  it.each(cases)('%s', (_name, e, exception, message, rejection) => {
    expect(exceptionText(e, 'Fixed')).toBe(exception);
    expect(messageText(e, 'Fixed')).toBe(message);
    expect(rejectionText(e, 'Fixed')).toBe(rejection);
  });

  it('without a fixed text, a failure with no words of its own gives none (a toast without description)', () => {
    expect(rejectionText({ code: 'X' })).toBeUndefined();
    expect(rejectionText({ code: 'X', message: 'locked' })).toBe('locked');
  });
});
