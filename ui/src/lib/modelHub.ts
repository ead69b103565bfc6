/// <reference types="vite/client" />
import { shellOpen } from './bridge';

// The model hub's base address is a build setting (VITE_MODEL_HUB_BASE when the
// interface is built); a model's page is this address followed by its repository id.
export const MODEL_HUB_BASE: string = import.meta.env.VITE_MODEL_HUB_BASE || 'https://huggingface.co/';

export function modelPageUrl(repoId: string): string {
  return MODEL_HUB_BASE + repoId;
}

export function openModelPage(repoId: string): void {
  shellOpen(modelPageUrl(repoId)).catch((e) => console.error('Failed to open model page:', e));
}
