// Shapes of the API answers and bodies the page reads and sends.

export interface ImageTag {
  category: string | null
  name: string
}

// One image or video of the gallery list. Ids are unique only within one directory of one library.
export interface ImageRecord {
  id: number
  filename: string
  original_filename: string | null
  file_hash: string
  file_path: string | null
  file_status: string
  file_size: number | null
  width: number | null
  height: number | null
  duration: number | null
  rating: string | null
  is_favorite: boolean | null
  directory_id: number | null
  directory_name: string | null
  library_id: string | null
  created_at: string | null
  file_modified_at?: string | null
  tags: ImageTag[]
  // Server paths (made usable with mediaUrl).
  url: string
  thumbnail_url: string
}

export interface ImageListPage {
  images: ImageRecord[]
  page: number
  per_page: number
  total: number
  total_pages: number
}

export interface ImageFileEntry {
  path: string
  status: string
}

// GET /images/{id}: the viewer's record.
export interface ImageDetail {
  id: number
  filename: string
  original_filename: string | null
  file_hash: string
  file_size: number | null
  file_status: string
  files: ImageFileEntry[]
  width: number | null
  height: number | null
  rating: string | null
  is_favorite: boolean
  view_count: number
  directory_id?: number
  library_id?: string
  tags: ImageTag[]
  url: string
  thumbnail_url: string
}

// The address of one library item as the single-image routes take it.
export interface ImageAddress {
  id: number
  directory_id: number | null
  library_id: string | null
}

export const RATINGS = ['pg', 'pg13', 'r', 'x', 'xxx'] as const
export type Rating = (typeof RATINGS)[number]

export interface DirectoryRecord {
  id: number
  library_id: string
  name: string
  path: string
  path_exists: boolean
  enabled: boolean
  recursive: boolean
  auto_tag: boolean
  auto_age_detect: boolean
  show_images: boolean
  show_videos: boolean
  show_music: boolean
  family_safe: boolean
  lan_visible: boolean
  public_access: boolean
  image_count: number
  tagged_count: number
  tagged_pct: number | null
  favorited_count: number
  favorited_pct: number | null
  music_count: number
  last_scanned_at: string | null
  created_at: string | null
  metadata_format: string
  uses_per_directory_db: boolean
}

export interface DirectoryCreated {
  id: number
  message: string
  name: string
  path: string
}

export type MediaFlag = 'show_images' | 'show_videos' | 'show_music'
export type DirectoryUpdate = Partial<Record<MediaFlag | 'enabled' | 'recursive', boolean>> & { name?: string }

export interface ScanQueued {
  task_id: number | null
  message: string
}

export type TaskStatus = 'pending' | 'processing' | 'completed' | 'failed' | 'cancelled'

export interface TaskRecord {
  id: number
  task_type: string
  status: TaskStatus
  payload: Record<string, unknown> | null
  priority: number
  attempts: number
  error_message: string | null
  next_attempt_at: string | null
  created_at: string | null
  started_at: string | null
  completed_at: string | null
}

export interface TaskList {
  tasks: TaskRecord[]
  total: number
}

export interface QueueStatus {
  by_status: Partial<Record<TaskStatus, number>>
  pending_by_type: Record<string, number>
  recent_failures: { attempts: number; error: string | null; id: number; type: string }[]
}
