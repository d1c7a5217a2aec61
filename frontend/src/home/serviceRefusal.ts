// The home screen's card for a user whom the tunnel service refuses for want of its group
// (ui/plainWords.ts recognises the refusal): in place of "Background service unavailable.", it
// says how to join the group.
import { failureKind } from '../ui/plainWords';

// Whether the tunnel status's error is that refusal.
export function refusedForGroup(statusError: string | undefined): boolean {
  return failureKind(statusError ?? '') === 'service-not-in-group';
}

export const groupRefusal = {
  title: "This user can't use Norvessa's background service yet.",
  body:
    'The background service serves only members of the group "norvessa". To join it, run ' +
    'sudo adduser $USER norvessa in a terminal, then log out and log in again.',
};
