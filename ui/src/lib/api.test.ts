import { describe, expect, it } from 'vitest';
import { installFakeBridge } from '../test/fakeBridge';
import { api, ApiClient } from './api';

const REPLY = { any: 'reply' };
const envelope = (data: unknown) => ({ success: true, data });

// [method call, command, argument object sent]
const plain: [string, (c: ApiClient) => Promise<unknown>, string, Record<string, unknown>][] = [
  ['importDocument', (c) => c.importDocument({ source_path: '/a.pdf', folder_id: 'f1' }), 'import_document', { request: { source_path: '/a.pdf', folder_id: 'f1' } }],
  ['importDocumentsBatch', (c) => c.importDocumentsBatch(['/a.pdf'], 'f1'), 'import_documents_batch', { request: { source_paths: ['/a.pdf'], folder_id: 'f1' } }],
  ['importDocumentsBatch without folder', (c) => c.importDocumentsBatch(['/a.pdf'], null), 'import_documents_batch', { request: { source_paths: ['/a.pdf'] } }],
  ['getDocuments', (c) => c.getDocuments({ folderId: 'f', limit: 5, offset: 0, sortBy: 'x', sortOrder: 'y', status: 'ready' }), 'get_documents', { folderId: 'f', limit: 5, offset: 0, sortBy: 'x', sortOrder: 'y', status: 'ready' }],
  ['getDocument', (c) => c.getDocument('d1'), 'get_document', { id: 'd1' }],
  ['deleteDocument', (c) => c.deleteDocument('d1'), 'delete_document', { id: 'd1' }],
  ['moveDocument', (c) => c.moveDocument('d1', 'f2'), 'move_document', { id: 'd1', folderId: 'f2' }],
  ['moveDocument to the root', (c) => c.moveDocument('d1', null), 'move_document', { id: 'd1', folderId: '' }],
  ['reprocessDocument', (c) => c.reprocessDocument('d1'), 'reprocess_document', { id: 'd1' }],
  ['getFolders', (c) => c.getFolders('p', true), 'get_folders', { parentId: 'p', includeCounts: true }],
  ['getFolders of all', (c) => c.getFolders(undefined, true), 'get_folders', { includeCounts: true }],
  ['createFolder', (c) => c.createFolder({ name: 'N', parent_id: 'p' }), 'create_folder', { request: { name: 'N', parent_id: 'p' } }],
  ['renameFolder', (c) => c.renameFolder('f', 'M'), 'rename_folder', { id: 'f', name: 'M' }],
  ['deleteFolder', (c) => c.deleteFolder('f'), 'delete_folder', { id: 'f' }],
  ['moveFolder', (c) => c.moveFolder('f', 'p'), 'move_folder', { id: 'f', parentId: 'p' }],
  ['search', (c) => c.search('q', { folderId: 'f', limit: 3 }), 'search', { query: 'q', folderId: 'f', limit: 3 }],
  ['searchSuggestions', (c) => c.searchSuggestions('q', 4), 'search_suggestions', { query: 'q', limit: 4 }],
  ['chatDocument', (c) => c.chatDocument('d', 'hi', 's', ['d2']), 'chat_document', { documentId: 'd', message: 'hi', sessionId: 's', documentIds: ['d2'] }],
  ['chatDocument defaults', (c) => c.chatDocument('d', 'hi'), 'chat_document', { documentId: 'd', message: 'hi', sessionId: '', documentIds: [] }],
  ['getChatSessions', (c) => c.getChatSessions('d'), 'get_chat_sessions', { documentId: 'd' }],
  ['getChatMessages', (c) => c.getChatMessages('s', { offset: 10, limit: 20 }), 'get_chat_messages', { sessionId: 's', offset: 10, limit: 20 }],
  ['deleteChatSession', (c) => c.deleteChatSession('s'), 'delete_chat_session', { sessionId: 's' }],
  ['getPrivacyStats', (c) => c.getPrivacyStats(), 'get_privacy_stats', {}],
  ['getNetworkLog', (c) => c.getNetworkLog({ since: 't', limit: 2 }), 'get_network_log', { since: 't', limit: 2 }],
  ['exportPrivacyReport', (c) => c.exportPrivacyReport('json', '/tmp/r'), 'export_privacy_report', { format: 'json', destination: '/tmp/r' }],
  ['getSettings', (c) => c.getSettings(), 'get_settings', {}],
  ['updateSettings', (c) => c.updateSettings({ theme: 'dark' }), 'update_settings', { settings: { theme: 'dark' } }],
  ['checkForUpdates', (c) => c.checkForUpdates(), 'check_for_updates', {}],
  ['downloadUpdate', (c) => c.downloadUpdate(), 'download_update', {}],
  ['installUpdate', (c) => c.installUpdate(), 'install_update', {}],
  ['getAppInfo', (c) => c.getAppInfo(), 'get_app_info', {}],
  ['resetToFactory', (c) => c.resetToFactory(), 'reset_to_factory', {}],
  ['getTosStatus', (c) => c.getTosStatus(), 'get_tos_status', {}],
  ['getTosContent', (c) => c.getTosContent(), 'get_tos_content', {}],
  ['acceptTos', (c) => c.acceptTos({ version: 'v', checksum: 'ABC' }), 'accept_tos', { request: { version: 'v', checksum: 'ABC' } }],
  ['getModelCatalog', (c) => c.getModelCatalog(), 'get_model_catalog', {}],
  ['refreshModelCatalog', (c) => c.refreshModelCatalog(), 'refresh_model_catalog', {}],
  ['downloadModel', (c) => c.downloadModel('m'), 'download_model', { modelId: 'm' }],
  ['pauseDownload', (c) => c.pauseDownload('m'), 'pause_download', { modelId: 'm' }],
  ['cancelDownload', (c) => c.cancelDownload('m'), 'cancel_download', { modelId: 'm' }],
  ['deleteModel', (c) => c.deleteModel('m'), 'delete_model', { modelId: 'm' }],
  ['getDownloadedModels', (c) => c.getDownloadedModels(), 'get_downloaded_models', {}],
  ['getModelStatus', (c) => c.getModelStatus('m'), 'get_model_status', { modelId: 'm' }],
  ['verifyModel', (c) => c.verifyModel('m'), 'verify_model', { modelId: 'm' }],
  ['getModelAssignments', (c) => c.getModelAssignments(), 'get_model_assignments', {}],
  ['setModelForTask', (c) => c.setModelForTask('chat', 'm'), 'set_model_for_task', { task: 'chat', modelId: 'm' }],
  ['setModelForTask clearing', (c) => c.setModelForTask('embeddings', null), 'set_model_for_task', { task: 'embeddings', modelId: null }],
  ['checkModelReadiness', (c) => c.checkModelReadiness(), 'check_model_readiness', {}],
];

const enveloped: [string, (c: ApiClient) => Promise<unknown>, string, Record<string, unknown>][] = [
  ['getDocumentInsights', (c) => c.getDocumentInsights('d'), 'get_document_insights', { id: 'd' }],
  ['generateDocumentInsights', (c) => c.generateDocumentInsights('d'), 'generate_document_insights', { id: 'd' }],
  ['skipDocumentInsights', (c) => c.skipDocumentInsights('d'), 'skip_document_insights', { id: 'd' }],
  ['getDocumentEntities', (c) => c.getDocumentEntities('d'), 'get_document_entities', { documentId: 'd' }],
  ['getRelatedDocuments', (c) => c.getRelatedDocuments('d', 5), 'get_related_documents', { documentId: 'd', limit: 5 }],
  ['getEntityNetwork', (c) => c.getEntityNetwork('d', 7), 'get_entity_network', { documentId: 'd', limit: 7 }],
  ['getEntityStats', (c) => c.getEntityStats(), 'get_entity_stats', {}],
];

const engine: [string, (c: ApiClient) => Promise<unknown>, string][] = [
  ['getAiStatus', (c) => c.getAiStatus(), 'get_ai_status'],
  ['startAiEngine', (c) => c.startAiEngine(), 'start_ai_engine'],
  ['stopAiEngine', (c) => c.stopAiEngine(), 'stop_ai_engine'],
];

const events: [keyof ApiClient, string][] = [
  ['onDocumentImportStarted', 'document:processing-started'],
  ['onDocumentProcessingProgress', 'document:processing-progress'],
  ['onDocumentImportCompleted', 'document:processing-completed'],
  ['onChatResponseStarted', 'chat:response_started'],
  ['onChatResponseChunk', 'chat:response_chunk'],
  ['onChatResponseCompleted', 'chat:response_completed'],
  ['onInsightsStarted', 'document:insights-started'],
  ['onInsightsCompleted', 'document:insights-completed'],
  ['onInsightsSkipped', 'document:insights-skipped'],
  ['onUpdateDownloadProgress', 'update:download-progress'],
  ['onModelDownloadProgress', 'model:download-progress'],
  ['onModelDownloadComplete', 'model:download-complete'],
  ['onModelVerificationComplete', 'model:verification-complete'],
];

describe('ApiClient', () => {
  it('covers every command once', () => {
    const names = [...plain, ...enveloped, ...engine].map((r) => r[2]);
    expect(new Set(names).size).toBe(53);
  });

  it.each(plain)('%s sends its command and returns the reply unchanged', async (_n, call, cmd, args) => {
    const bridge = installFakeBridge(() => REPLY);
    await expect(call(api)).resolves.toEqual(REPLY);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it.each(enveloped)('%s returns the envelope data', async (_n, call, cmd, args) => {
    const bridge = installFakeBridge(() => envelope(REPLY));
    await expect(call(api)).resolves.toEqual(REPLY);
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it.each(engine)('%s returns data.status', async (_n, call, cmd) => {
    const status = { running: true, port: 8080, modelLoaded: true, modelName: 'm', hasVision: true, error: null };
    const bridge = installFakeBridge(() => envelope({ status }));
    await expect(call(api)).resolves.toEqual(status);
    expect(bridge.calls).toEqual([{ cmd, args: {} }]);
  });

  it('rejects with the command error value as it came', async () => {
    const error = { code: 'DOC_NOT_FOUND', message: 'Document x not found' };
    installFakeBridge(() => {
      throw error;
    });
    await expect(api.getDocument('x')).rejects.toBe(error);
  });

  it('rejects when there is no bridge', async () => {
    delete window.__QUILLMERE__;
    await expect(api.getAppInfo()).rejects.toThrow('The command bridge is not available');
  });

  it.each(events)('%s hands the handler the payload of %s and unsubscribes', async (method, event) => {
    const bridge = installFakeBridge();
    const seen: unknown[] = [];
    const subscribe = api[method] as (h: (p: unknown) => void) => Promise<() => void>;
    const stop = await subscribe.call(api, (p) => seen.push(p));
    bridge.emit(event, { n: 1 });
    stop();
    bridge.emit(event, { n: 2 });
    expect(seen).toEqual([{ n: 1 }]);
    expect(bridge.listenerCount(event)).toBe(0);
  });
});
