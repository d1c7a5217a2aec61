// A failure as the page shows it: the plain sentence when there is one, and beneath it, smaller,
// the exact text the program gave.
import { plainSentence, type Where } from './plainWords';

interface Props {
  text: string;
  where?: Where;
  // The class of the technical line: an error line by default, a note line in the panels.
  detailClass?: string;
  role?: 'alert' | 'status';
}

export function ErrorText({ text, where = 'other', detailClass = 'error', role }: Props) {
  const plain = plainSentence(text, where);
  return (
    <div className="error-text" role={role}>
      {plain && <p className="error-plain">{plain}</p>}
      <p className={`${detailClass} error-detail`}>{text}</p>
    </div>
  );
}
