import type { LoginResult } from '../api/types';

const fixedLines: Record<string, string> = {
  email_unverified: 'Please verify your email first (check your inbox).',
  invalid_credentials: 'Invalid email or password.',
};

// The line shown under the button for a refused sign-in.
export function signInErrorLine(result: LoginResult): string {
  const code = result.code ?? '';
  const message = result.message ?? '';
  if (Object.hasOwn(fixedLines, code)) return fixedLines[code];
  if (code === 'network') return `Cannot reach the Norvessa service: ${message}`;
  return `${code}: ${message}`;
}
