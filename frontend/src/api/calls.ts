// Typed wrappers of every operation the page calls. Each checks only the outer shape of the
// answer (a record, a flag, a number), so a malformed answer becomes a failed call with a clear
// message instead of a crash somewhere in a screen.
import { call } from '../bridge';
import type {
  AboutInfo,
  AllowlistResult,
  ConnectResult,
  LeakTestResult,
  LoginResult,
  MeResult,
  PlacesResult,
  PlacesView,
  PrivacyPrefs,
  ProbeResult,
  SettingsView,
  Theme,
  Throughput,
  ToggleResult,
  TunnelStatus,
  VerifyResult,
} from './types';

type Kind = 'record' | 'boolean' | 'number' | 'none';

function check(name: string, kind: Kind, value: unknown): unknown {
  const fits =
    kind === 'none' ||
    (kind === 'record'
      ? value !== null && typeof value === 'object' && !Array.isArray(value)
      : typeof value === kind);
  if (!fits) throw new Error(`${name}: unexpected answer`);
  return value;
}

async function invoke<T>(kind: Kind, name: string, ...args: unknown[]): Promise<T> {
  return check(name, kind, await call(name, ...args)) as T;
}

export const IsLoggedIn = () => invoke<boolean>('boolean', 'IsLoggedIn');
export const GetSettings = () => invoke<SettingsView>('record', 'GetSettings');
export const Login = (email: string, password: string) =>
  invoke<LoginResult>('record', 'Login', email, password);
export const Logout = () => invoke<void>('none', 'Logout');
export const Me = () => invoke<MeResult>('record', 'Me');
export const ProbeServers = () => invoke<ProbeResult>('record', 'ProbeServers');
export const IsWireGuardInstalled = () => invoke<boolean>('boolean', 'IsWireGuardInstalled');
export const GetTunnelStatus = () => invoke<TunnelStatus>('record', 'GetTunnelStatus');
export const Connect = (serverID: string) => invoke<ConnectResult>('record', 'Connect', serverID);
export const QuickConnect = () => invoke<ConnectResult>('record', 'QuickConnect');
export const Disconnect = () => invoke<void>('none', 'Disconnect');
export const CurrentThroughput = () => invoke<Throughput>('record', 'CurrentThroughput');
export const ConnectedAt = () => invoke<number>('number', 'ConnectedAt');
export const GetPlaces = () => invoke<PlacesView>('record', 'GetPlaces');
export const ToggleFavorite = (serverID: string) =>
  invoke<PlacesResult>('record', 'ToggleFavorite', serverID);
export const VerifyConnection = () => invoke<VerifyResult>('record', 'VerifyConnection');
export const RunLeakTests = () => invoke<LeakTestResult>('record', 'RunLeakTests');
export const SetTheme = (theme: Theme) => invoke<ToggleResult>('record', 'SetTheme', theme);
export const SetAutoLaunch = (enabled: boolean) =>
  invoke<ToggleResult>('record', 'SetAutoLaunch', enabled);
export const SetAutoReconnect = (enabled: boolean) =>
  invoke<ToggleResult>('record', 'SetAutoReconnect', enabled);
export const GetPrivacyPrefs = () => invoke<PrivacyPrefs>('record', 'GetPrivacyPrefs');
export const SetPrivacyPrefs = (prefs: PrivacyPrefs) =>
  invoke<PrivacyPrefs>('record', 'SetPrivacyPrefs', prefs);
export const GetAllowlist = () => invoke<AllowlistResult>('record', 'GetAllowlist');
export const AddAllowlistDomain = (domain: string) =>
  invoke<AllowlistResult>('record', 'AddAllowlistDomain', domain);
export const RemoveAllowlistDomain = (domain: string) =>
  invoke<AllowlistResult>('record', 'RemoveAllowlistDomain', domain);
export const About = () => invoke<AboutInfo>('record', 'About');
