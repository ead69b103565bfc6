// The typed command client: one method per program command, one subscription
// per program event. `api` is its one instance.

import { invoke, listen, type Unsubscribe } from './bridge';
import type {
  AcceptTosRequest,
  AcceptTosResponse,
  AiStatus,
  ApiResponse,
  AppInfo,
  AppSettings,
  BatchImportResult,
  ChatMessagesOptions,
  ChatReply,
  ChatSession,
  ChatStreamEvent,
  CreateFolderRequest,
  DeleteFolderResult,
  Document,
  DocumentInsightsData,
  DocumentPage,
  DocumentWithInsights,
  Entity,
  EntityNetwork,
  EntityStats,
  FactoryResetResult,
  Folder,
  GenerateInsightsData,
  GetDocumentsParams,
  ImportDocumentRequest,
  InsightsEventPayload,
  Model,
  ModelAssignments,
  ModelDownloadComplete,
  ModelDownloadProgress,
  ModelReadiness,
  ModelStatus,
  ModelTask,
  ModelVerificationComplete,
  NetworkLogParams,
  PaginatedResponse,
  PartialSettings,
  PrivacyStats,
  ProcessingCompletedPayload,
  ProcessingProgressPayload,
  RelatedDocument,
  SearchOptions,
  StoredChatMessage,
  TosContent,
  TosStatus,
  UpdateDownloadProgress,
  UpdateDownloadResult,
  UpdateInfo,
  DownloadProgress,
} from './types';

async function data<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const reply = await invoke<ApiResponse<T>>(cmd, args);
  return reply.data;
}

async function engineStatus(cmd: string): Promise<AiStatus> {
  return (await data<{ status: AiStatus }>(cmd)).status;
}

export class ApiClient {
  // ---- Documents and folders ----
  importDocument(request: ImportDocumentRequest): Promise<Document> {
    return invoke('import_document', { request });
  }
  importDocumentsBatch(sourcePaths: string[], folderId?: string | null): Promise<BatchImportResult> {
    return invoke('import_documents_batch', { request: { source_paths: sourcePaths, folder_id: folderId ?? undefined } });
  }
  getDocuments(params: GetDocumentsParams = {}): Promise<DocumentPage> {
    return invoke('get_documents', { ...params });
  }
  getDocument(id: string): Promise<DocumentWithInsights> {
    return invoke('get_document', { id });
  }
  deleteDocument(id: string): Promise<null> {
    return invoke('delete_document', { id });
  }
  moveDocument(id: string, folderId?: string | null): Promise<Document> {
    return invoke('move_document', { id, folderId: folderId ?? '' });
  }
  reprocessDocument(id: string): Promise<Document> {
    return invoke('reprocess_document', { id });
  }
  getFolders(parentId?: string | null, includeCounts?: boolean): Promise<Folder[]> {
    return invoke('get_folders', { parentId: parentId ?? undefined, includeCounts });
  }
  createFolder(request: CreateFolderRequest): Promise<Folder> {
    return invoke('create_folder', { request: { name: request.name, parent_id: request.parent_id ?? undefined } });
  }
  renameFolder(id: string, name: string): Promise<Folder> {
    return invoke('rename_folder', { id, name });
  }
  deleteFolder(id: string): Promise<DeleteFolderResult> {
    return invoke('delete_folder', { id });
  }
  moveFolder(id: string, parentId?: string | null): Promise<Folder> {
    return invoke('move_folder', { id, parentId: parentId ?? undefined });
  }

  // ---- Chat and search ----
  search(query: string, options: SearchOptions = {}): Promise<unknown> {
    return invoke('search', { query, ...options });
  }
  searchSuggestions(query: string, limit?: number): Promise<string[]> {
    return invoke('search_suggestions', { query, limit });
  }
  chatDocument(documentId: string, message: string, sessionId?: string | null, documentIds?: string[] | null): Promise<ChatReply> {
    return invoke('chat_document', { documentId, message, sessionId: sessionId ?? '', documentIds: documentIds ?? [] });
  }
  getChatSessions(documentId: string): Promise<ChatSession[]> {
    return invoke('get_chat_sessions', { documentId });
  }
  getChatMessages(sessionId: string, options: ChatMessagesOptions = {}): Promise<PaginatedResponse<StoredChatMessage>> {
    return invoke('get_chat_messages', { sessionId, ...options });
  }
  deleteChatSession(sessionId: string): Promise<null> {
    return invoke('delete_chat_session', { sessionId });
  }

  // ---- Settings, updates, privacy, terms, information, reset ----
  getPrivacyStats(): Promise<PrivacyStats> {
    return invoke('get_privacy_stats');
  }
  getNetworkLog(params: NetworkLogParams = {}): Promise<unknown> {
    return invoke('get_network_log', { ...params });
  }
  exportPrivacyReport(format: string, destination: string): Promise<unknown> {
    return invoke('export_privacy_report', { format, destination });
  }
  getSettings(): Promise<AppSettings> {
    return invoke('get_settings');
  }
  updateSettings(settings: PartialSettings): Promise<AppSettings> {
    return invoke('update_settings', { settings });
  }
  checkForUpdates(): Promise<UpdateInfo> {
    return invoke('check_for_updates');
  }
  downloadUpdate(): Promise<UpdateDownloadResult> {
    return invoke('download_update');
  }
  installUpdate(): Promise<null> {
    return invoke('install_update');
  }
  getAppInfo(): Promise<AppInfo> {
    return invoke('get_app_info');
  }
  resetToFactory(): Promise<FactoryResetResult> {
    return invoke('reset_to_factory');
  }
  getTosStatus(): Promise<TosStatus> {
    return invoke('get_tos_status');
  }
  getTosContent(): Promise<TosContent> {
    return invoke('get_tos_content');
  }
  acceptTos(request: AcceptTosRequest): Promise<AcceptTosResponse> {
    return invoke('accept_tos', { request: { version: request.version, checksum: request.checksum } });
  }

  // ---- Engine, insights and entities (envelope replies) ----
  getAiStatus(): Promise<AiStatus> {
    return engineStatus('get_ai_status');
  }
  startAiEngine(): Promise<AiStatus> {
    return engineStatus('start_ai_engine');
  }
  stopAiEngine(): Promise<AiStatus> {
    return engineStatus('stop_ai_engine');
  }
  getDocumentInsights(id: string): Promise<DocumentInsightsData> {
    return data('get_document_insights', { id });
  }
  generateDocumentInsights(id: string): Promise<GenerateInsightsData> {
    return data('generate_document_insights', { id });
  }
  skipDocumentInsights(id: string): Promise<boolean> {
    return data('skip_document_insights', { id });
  }
  getDocumentEntities(documentId: string): Promise<Entity[]> {
    return data('get_document_entities', { documentId });
  }
  getRelatedDocuments(documentId: string, limit?: number): Promise<RelatedDocument[]> {
    return data('get_related_documents', { documentId, limit });
  }
  getEntityNetwork(documentId: string, limit?: number): Promise<EntityNetwork> {
    return data('get_entity_network', { documentId, limit });
  }
  getEntityStats(): Promise<EntityStats> {
    return data('get_entity_stats');
  }

  // ---- Models ----
  getModelCatalog(): Promise<Model[]> {
    return invoke('get_model_catalog');
  }
  refreshModelCatalog(): Promise<Model[]> {
    return invoke('refresh_model_catalog');
  }
  downloadModel(modelId: string): Promise<DownloadProgress> {
    return invoke('download_model', { modelId });
  }
  pauseDownload(modelId: string): Promise<null> {
    return invoke('pause_download', { modelId });
  }
  cancelDownload(modelId: string): Promise<null> {
    return invoke('cancel_download', { modelId });
  }
  deleteModel(modelId: string): Promise<null> {
    return invoke('delete_model', { modelId });
  }
  getDownloadedModels(): Promise<Model[]> {
    return invoke('get_downloaded_models');
  }
  getModelStatus(modelId: string): Promise<ModelStatus> {
    return invoke('get_model_status', { modelId });
  }
  verifyModel(modelId: string): Promise<unknown> {
    return invoke('verify_model', { modelId });
  }
  getModelAssignments(): Promise<ModelAssignments> {
    return invoke('get_model_assignments');
  }
  // A null model clears the task's assignment.
  setModelForTask(task: ModelTask, modelId: string | null): Promise<null> {
    return invoke('set_model_for_task', { task, modelId });
  }
  checkModelReadiness(): Promise<ModelReadiness> {
    return invoke('check_model_readiness');
  }

  // ---- Events ----
  onDocumentImportStarted(handler: (p: ProcessingProgressPayload) => void): Promise<Unsubscribe> {
    return listen('document:processing-started', handler);
  }
  onDocumentProcessingProgress(handler: (p: ProcessingProgressPayload) => void): Promise<Unsubscribe> {
    return listen('document:processing-progress', handler);
  }
  onDocumentImportCompleted(handler: (p: ProcessingCompletedPayload) => void): Promise<Unsubscribe> {
    return listen('document:processing-completed', handler);
  }
  onChatResponseStarted(handler: (p: ChatStreamEvent) => void): Promise<Unsubscribe> {
    return listen('chat:response_started', handler);
  }
  onChatResponseChunk(handler: (p: ChatStreamEvent) => void): Promise<Unsubscribe> {
    return listen('chat:response_chunk', handler);
  }
  onChatResponseCompleted(handler: (p: ChatStreamEvent) => void): Promise<Unsubscribe> {
    return listen('chat:response_completed', handler);
  }
  onInsightsStarted(handler: (p: InsightsEventPayload) => void): Promise<Unsubscribe> {
    return listen('document:insights-started', handler);
  }
  onInsightsCompleted(handler: (p: InsightsEventPayload) => void): Promise<Unsubscribe> {
    return listen('document:insights-completed', handler);
  }
  onInsightsSkipped(handler: (p: InsightsEventPayload) => void): Promise<Unsubscribe> {
    return listen('document:insights-skipped', handler);
  }
  onUpdateDownloadProgress(handler: (p: UpdateDownloadProgress) => void): Promise<Unsubscribe> {
    return listen('update:download-progress', handler);
  }
  onModelDownloadProgress(handler: (p: ModelDownloadProgress) => void): Promise<Unsubscribe> {
    return listen('model:download-progress', handler);
  }
  onModelDownloadComplete(handler: (p: ModelDownloadComplete) => void): Promise<Unsubscribe> {
    return listen('model:download-complete', handler);
  }
  onModelVerificationComplete(handler: (p: ModelVerificationComplete) => void): Promise<Unsubscribe> {
    return listen('model:verification-complete', handler);
  }
}

export const api = new ApiClient();

