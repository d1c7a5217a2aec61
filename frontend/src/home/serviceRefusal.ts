// The tunnel service serves only root and members of its group "norvessa": for anyone else the
// program's connection to its socket is refused, and the program words that refusal the same in
// every language ("svcclient: dial PATH: open PATH: permission denied"). The home screen then
// says in plain words how to join the group, instead of the generic warning or the raw text.

export function refusedForGroup(error: string | undefined): boolean {
  return (
    error !== undefined &&
    error.startsWith('svcclient: dial ') &&
    error.endsWith(': permission denied')
  );
}

export const groupRefusal = {
  title: "This user can't use Norvessa's background service yet.",
  body:
    'The background service serves only members of the group "norvessa". To join it, run ' +
    'sudo adduser $USER norvessa in a terminal, then log out and log in again.',
};

// What the error line shows for a failed connect: the plain words for the refusal, else the text.
export function connectErrorText(error: string): string {
  return refusedForGroup(error) ? `${groupRefusal.title} ${groupRefusal.body}` : error;
}
