import { exitProcess } from './bridge';

// Ends the application with exit code 0 (the program stops its engines first).
export function exitApp(): void {
  exitProcess(0).catch((e) => console.error('Failed to exit the application:', e));
}
