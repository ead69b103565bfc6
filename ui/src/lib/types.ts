// Records exchanged with the program over the command bridge. Member names are
// the program's JSON names; optional members may be absent or null.

export interface ApiError {
  code: string;
  message: string;
  details?: string | null;
}

export interface ApiResponse<T> {
  success: boolean;
  data: T;
  error?: ApiError | string | null;
}

// ---- Documents and folders -------------------------------------------------

export type DocumentStatus = 'pending' | 'processing' | 'ready' | 'error';

export interface Document {
  id: string;
  filename: string;
  file_path: string;
  file_type: string;
  file_size: number;
  page_count: number;
  status: DocumentStatus;
  folder_id?: string | null;
  created_at: string;
  processed_at?: string | null;
}

export interface ExtractedEntities {
  people: string[];
  organizations: string[];
  dates: string[];
  amounts: string[];
}

export interface DocumentInsights {
  summary: string;
  keyPoints: string[];
  actionItems: string[];
  documentType: string;
  businessContext: string;
  priority: string;
  topics: string[];
  entities: ExtractedEntities;
  sentiment: string;
  riskFactors: string[];
  opportunities: string[];
  confidence: number | null;
}

export interface DocumentEntity {
  id: string;
  name: string;
  type: string;
  context: string;
  confidence: number;
}

export interface DocumentWithInsights extends Document {
  extracted_text: string;
  insights: DocumentInsights | null;
  entities: DocumentEntity[];
}

export interface Folder {
  id: string;
  name: string;
  parent_id?: string | null;
  document_count?: number;
  created_at: string;
}

export interface FolderNode extends Folder {
  children: FolderNode[];
  isExpanded: boolean;
}

export interface ImportDocumentRequest {
  source_path: string;
  folder_id?: string | null;
}

export interface CreateFolderRequest {
  name: string;
  parent_id?: string | null;
}

export interface GetDocumentsParams {
  folderId?: string;
  status?: string;
  sortBy?: string;
  sortOrder?: string;
  offset?: number;
  limit?: number;
  // Only documents whose file name holds this text, both sides lower-cased.
  filenameContains?: string;
}

export interface DocumentPage {
  items: Document[];
  total: number;
  offset: number;
  limit: number;
  has_more: boolean;
}

export interface BatchImportFailure {
  path: string;
  error: string;
}

export interface BatchImportResult {
  queued: number;
  failed: BatchImportFailure[];
}

export interface DeleteFolderResult {
  deleted: boolean;
  documents_moved: number;
}

export interface ProcessingProgressPayload {
  document_id: string;
  progress: number;
  stage: string;
  filename?: string | null;
}

export interface ProcessingCompletedPayload {
  document_id: string;
}

export type InsightsEventStatus = 'generating' | 'ready' | 'skipped';

export interface InsightsEventPayload {
  document_id: string;
  status: InsightsEventStatus;
  error?: string | null;
}

// ---- Insights and entities -------------------------------------------------

export type InsightStatus = 'pending' | 'generating' | 'ready' | 'failed' | 'skipped';

export interface DocumentInsightsData {
  insights: DocumentInsights | null;
  status: InsightStatus;
  model_version: string | null;
  generation_time_ms: number | null;
}

export interface GenerateInsightsData {
  success: boolean;
  insights: DocumentInsights | null;
  error: string | null;
}

export type EntityType = 'person' | 'organization' | 'location' | 'date' | 'amount' | 'topic';

export interface Entity {
  id: string;
  name: string;
  type: EntityType;
  documentCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface EntityStats {
  totalEntities: number;
  totalLinks: number;
  peopleCount: number;
  organizationsCount: number;
  datesCount: number;
  amountsCount: number;
}

export interface RelatedDocument {
  id: string;
  filename: string;
  sharedEntityCount: number;
  sharedEntities: string[];
}

export interface NetworkNode {
  id: string;
  label: string;
  type: 'document' | 'entity';
  entityType: EntityType | null;
  documentCount: number | null;
  isCurrent: boolean | null;
}

export interface NetworkEdge {
  source: string;
  target: string;
  confidence: number;
}

export interface EntityNetwork {
  nodes: NetworkNode[];
  edges: NetworkEdge[];
}

// ---- Chat and search -------------------------------------------------------

export interface ChatSession {
  id: string;
  document_id: string | null;
  title: string;
  message_count: number;
  created_at: string;
  updated_at: string;
}

export interface ChatSource {
  document_id: string;
  excerpt: string;
  page?: number | null;
}

export interface StoredChatMessage {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  sources?: ChatSource[];
  created_at: string;
}

export interface PaginatedResponse<T> {
  items: T[];
  total: number;
  offset: number;
  limit: number;
  has_more: boolean;
}

export interface ChatReply {
  session_id: string;
  message: StoredChatMessage;
}

export interface ChatStreamEvent {
  session_id: string;
  chunk?: string;
  message_id?: string;
}

export interface ChatMessagesOptions {
  offset?: number;
  limit?: number;
}

export interface SearchOptions {
  folderId?: string;
  fileTypes?: string[];
  offset?: number;
  limit?: number;
}

// ---- Settings, terms, updates, privacy -------------------------------------

export type NetworkMode = 'offline' | 'security_updates' | 'full';

export interface AppSettings {
  network_mode: string;
  update_channel: string;
  telemetry_enabled: boolean;
  theme: string;
  sidebar_width: number;
  default_folder?: string;
  ai_idle_enabled: boolean;
  ai_idle_minutes: number;
}

export type PartialSettings = { [K in keyof AppSettings]?: AppSettings[K] | null };

export interface TosContentSection {
  id: string;
  title: string;
  content: string;
  is_critical: boolean;
}

export interface TosContent {
  version: string;
  last_updated: string;
  sections: TosContentSection[];
  checksum: string;
}

export interface TosStatus {
  accepted: boolean;
  accepted_version: string | null;
  current_version: string;
  requires_reacceptance: boolean;
  accepted_at: string | null;
}

export interface AcceptTosRequest {
  version: string;
  checksum: string;
}

export interface AcceptTosResponse {
  success: boolean;
  status: TosStatus;
}

export interface UpdateInfo {
  available: boolean;
  current_version: string;
  latest_version?: string;
  release_notes?: string;
}

export interface UpdateDownloadResult {
  downloaded_bytes: number;
  total_bytes: number | null;
  complete: boolean;
}

export interface UpdateDownloadProgress {
  downloaded: number;
  total: number | null;
}

export interface PrivacyStats {
  bytes_sent: number;
  bytes_received: number;
  connections_today: number;
  documents_processed: number;
  ai_queries: number;
  last_network_check: string | null;
}

export interface NetworkLogParams {
  since?: string;
  offset?: number;
  limit?: number;
}

export interface AppInfo {
  name: string;
  version: string;
  description: string;
}

export interface FactoryResetResult {
  success: boolean;
  message: string;
}

// ---- Models and the engine -------------------------------------------------

export type ModelCapability = 'vision' | 'chat' | 'document_processing' | 'embeddings';

export interface ModelFile {
  id: number | null;
  model_id: string;
  filename: string;
  remote_url: string;
  sha256_hash: string;
  size_bytes: number;
  is_downloaded: boolean;
  local_path: string | null;
  verified_at: string | null;
}

export type DownloadStatus = 'pending' | 'downloading' | 'paused' | 'completed' | 'failed';

export interface DownloadProgress {
  model_id: string;
  file_id: number | null;
  bytes_downloaded: number;
  total_bytes: number;
  status: DownloadStatus;
  error_message: string | null;
  started_at: string | null;
  updated_at: string | null;
}

export interface Model {
  id: string;
  name: string;
  description?: string | null;
  provider: string;
  repo_id: string;
  version: string;
  size_bytes: number;
  capabilities: ModelCapability[];
  min_ram_gb: number;
  recommended_ram_gb: number;
  is_downloaded: boolean;
  download_path?: string | null;
  downloaded_at?: string | null;
  catalog_updated_at: string;
  files: ModelFile[];
}

export type ModelTask = 'processing' | 'chat' | 'embeddings';

export interface ModelAssignments {
  processing: string | null;
  chat: string | null;
  embeddings: string | null;
}

export interface ModelRecommendation {
  task: string;
  message: string;
  suggested_model_id?: string | null;
  priority: 'required' | 'recommended' | 'optional';
}

export interface ModelReadiness {
  can_import: boolean;
  processing_ready: boolean;
  chat_ready: boolean;
  embeddings_ready: boolean;
  missing_assignments: string[];
  recommendations: ModelRecommendation[];
}

export interface ModelStatus {
  model: Model;
  download_progress: DownloadProgress | null;
  is_assigned: boolean;
  assigned_tasks: string[];
}

export interface AiStatus {
  running: boolean;
  port: number;
  modelLoaded: boolean;
  modelName: string | null;
  hasVision: boolean;
  error: string | null;
}

export interface ModelDownloadProgress {
  model_id: string;
  file_index: number;
  total_files: number;
  filename: string;
  bytes_downloaded: number;
  file_bytes: number;
  total_bytes: number;
  total_downloaded: number;
}

export interface ModelDownloadComplete {
  model_id: string;
  success: boolean;
  error?: string | null;
}

export interface ModelVerificationComplete {
  model_id: string;
  verified: boolean;
  hash_mismatch?: unknown;
}
