// Version, commit, build time and service address, and the vendor's pages.
import { About } from '../api/calls';
import { Panel } from '../components/Panel';
import { builtText, domainLabel, orDash } from './aboutFormat';
import { openOutside } from '../ui/outside';
import { usePanelRead } from './usePanelRead';

interface Props {
  onClose: () => void;
}

export function AboutPanel({ onClose }: Props) {
  const read = usePanelRead('about', About);
  const info = read.data;
  return (
    <Panel title="About Norvessa" onClose={onClose}>
      {!info ? (
        <p className="muted" role="status">
          Loading…
        </p>
      ) : (
        <>
          <dl className="panel-facts">
            <dt>Version</dt>
            <dd>{orDash(info.version)}</dd>
            <dt>Commit</dt>
            <dd>{orDash(info.commit)}</dd>
            <dt>Built</dt>
            <dd>{builtText(info.build_time)}</dd>
            <dt>API</dt>
            <dd>{orDash(info.api_base)}</dd>
          </dl>
          <div className="panel-links">
            <button
              type="button"
              className="link-button"
              onClick={() => openOutside(info.home_url)}
            >
              {domainLabel(info.home_url)}
            </button>
            <button
              type="button"
              className="link-button"
              onClick={() => openOutside(info.privacy_url)}
            >
              Privacy policy
            </button>
            <button type="button" className="link-button" onClick={() => openOutside(info.tos_url)}>
              Terms of service
            </button>
          </div>
        </>
      )}
    </Panel>
  );
}
