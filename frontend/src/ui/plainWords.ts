// Plain sentences for the failures a person can act on. Each failure the page shows keeps its
// exact technical text; when one of the rows below recognises that text, its sentence (what
// happened and what to do) is shown above it.
//
// The technical texts are the program's own error texts: lower case, each layer's module name
// and a colon in front of its cause ("tunnel: /v1/connect: api: POST /v1/connect: ..."), so a
// row matches the innermost part that tells what went wrong, wherever it sits in the chain.

export type FailureKind =
  | 'service-not-in-group'
  | 'service-missing'
  | 'service-not-answering'
  | 'service-refused'
  | 'no-reachable-exits'
  | 'account-unreachable'
  | 'session-expired';

interface Row {
  kind: FailureKind;
  matches: (text: string, where: Where) => boolean;
  sentence: string;
}

// Where the text comes from: a refused connect carries the tunnel service's own words, which
// have no module name of their own; anywhere else such a text is not the service's.
export type Where = 'connect' | 'other';

// Texts of this program's modules (and of the bridge): "api: ...", "api 401 ...", "tunnel: ...".
const OWN_TEXT = /^(?:[a-z0-9]+:|api \d{3} )/;
// The texts a connect gives of its own that carry no module name, and the page's own words for
// a refusal that came without any.
const CONNECT_OWN = new Set([
  'no reachable exits',
  'tunnel already active; disconnect first',
  'Connect failed',
  'Quick Connect failed',
]);

// The first row that matches wins: narrower rows go first. A refusal of the tunnel service
// that deserves words of its own (for one the service gives without an answer, say) goes
// above the two general "service" rows.
const ROWS: Row[] = [
  {
    kind: 'session-expired',
    matches: (t) => /(?:^|: )api: not logged in$/.test(t) || /(?:^|: )api 401 /.test(t),
    sentence: 'Your session has expired. Log out, then sign in again.',
  },
  {
    kind: 'account-unreachable',
    // A request that got no answer at all: "api: METHOD /path: cause".
    matches: (t) => /(?:^|: )api: (?:GET|POST|PUT|PATCH|DELETE) \/\S*: /.test(t),
    sentence: "Norvessa can't reach its service. Check your internet connection, then try again.",
  },
  {
    kind: 'no-reachable-exits',
    matches: (t) => t === 'no reachable exits',
    sentence:
      'None of the servers answered. Check your internet connection, then try Connect again.',
  },
  {
    kind: 'service-not-in-group',
    // The tunnel service lets in only root and members of its group "norvessa"; the program
    // words the refusal of its socket the same in every language.
    matches: (t) => /(?:^|: )svcclient: dial \S+: open \S+: permission denied$/.test(t),
    sentence:
      'This user isn\'t in the group "norvessa" that may use Norvessa\'s background service. ' +
      'Run sudo adduser $USER norvessa in a terminal, then log out and log in again.',
  },
  {
    kind: 'service-missing',
    matches: (t) => /(?:^|: )svcclient: dial /.test(t),
    sentence: "Norvessa's background service isn't running. Restart Norvessa, then try again.",
  },
  {
    kind: 'service-not-answering',
    matches: (t) => /(?:^|: )svc(?:client: (?:send|recv|decode) |api: )/.test(t),
    sentence: "Norvessa's background service stopped answering. Restart Norvessa, then try again.",
  },
  {
    kind: 'service-refused',
    matches: (t, where) =>
      where === 'connect' && t.trim() !== '' && !OWN_TEXT.test(t) && !CONNECT_OWN.has(t),
    sentence:
      "Norvessa's background service refused to connect. Its reason is below: try again, or restart Norvessa if it keeps happening.",
  },
];

export function failureKind(text: string, where: Where = 'other'): FailureKind | null {
  return ROWS.find((r) => r.matches(text, where))?.kind ?? null;
}

// The plain sentence for a failure's technical text, or null when none fits.
export function plainSentence(text: string, where: Where = 'other'): string | null {
  return ROWS.find((r) => r.matches(text, where))?.sentence ?? null;
}
