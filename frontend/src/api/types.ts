// Result records of the application's operations, with the JSON keys they arrive with. Keys
// that the program leaves out when empty are optional here.

export type Theme = 'dark' | 'light' | 'system';

export interface LoginResult {
  ok: boolean;
  code?: string;
  message?: string;
}

export interface ConnectResult {
  ok: boolean;
  error?: string;
}

export type ToggleResult = ConnectResult;

export interface Me {
  id: string;
  email: string;
  tier: string;
  email_verified: boolean;
  created_at: string;
}

export interface MeResult {
  ok: boolean;
  user?: Me;
  error?: string;
}

export interface ServerEntry {
  id: string;
  country_code: string;
  city?: string;
  hostname: string;
  endpoint: string;
  wg_public_key: string;
  load_pct?: number;
  peer_count?: number;
}

export interface ProbeEntry {
  server: ServerEntry;
  latency_ms: number; // -1: unreachable
}

export interface ProbeResult {
  ok: boolean;
  results?: ProbeEntry[];
  error?: string;
}

export interface TunnelStatus {
  connected: boolean;
  assigned_ip?: string;
  endpoint?: string;
  bytes_rx?: number;
  bytes_tx?: number;
  last_handshake_unix?: number;
  kill_switch_on?: boolean;
  error?: string;
  // The tunnel service's own view of a tunnel that is up; absent from services that lack it.
  health?: 'ok' | 'stale' | 'offline';
  dns_overridden?: boolean;
  mtu?: number;
  handshake_age_seconds?: number;
  // The network holds the tunnel until its user signs in on a web page (a captive portal).
  captive_portal?: boolean;
  // The program is bringing a tunnel that dropped back on its own.
  reconnecting?: boolean;
}

export interface Throughput {
  connected: boolean;
  bytes_rx: number;
  bytes_tx: number;
  sampled_at_ms: number;
}

export interface VerifyResult {
  ok: boolean;
  exit_ip?: string;
  exit_country?: string;
  kill_switch_active: boolean;
  dns_inside_tunnel: boolean;
  ipv6_disabled: boolean;
  connected: boolean;
  error?: string;
}

export interface SettingsView {
  auto_launch: boolean;
  theme: string;
  minimize_to_tray_on_close: boolean;
  auto_reconnect?: boolean; // on when absent
}

export interface PlacesView {
  recents: string[] | null;
  favorites: string[] | null;
}

export interface PlacesResult {
  ok: boolean;
  places: PlacesView;
  error?: string;
}

export interface PrivacyPrefs {
  ok: boolean;
  dns_filter_on: boolean;
  excluded_cidrs: string[] | null;
  lan_access_enabled: boolean;
  error?: string;
}

export interface AllowlistResult {
  ok: boolean;
  domains: string[] | null;
  error?: string;
}

export interface DNSLeakResult {
  filter_enabled: boolean;
  resolved_ips?: string[];
  leak: boolean;
  reason: string;
}

export interface IPv6LeakResult {
  leak: boolean;
  reason: string;
}

export interface LeakTestResult {
  dns: DNSLeakResult;
  ipv6: IPv6LeakResult;
}

export interface AboutInfo {
  version: string;
  commit: string;
  build_time: string;
  api_base: string;
  home_url: string;
  privacy_url: string;
  tos_url: string;
}
