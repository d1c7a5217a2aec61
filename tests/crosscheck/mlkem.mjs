// Test-only peer for tests/pqc: an independent ML-KEM-768 (@noble/post-quantum) and node's own
// HKDF. Secrets stay in the state file; only their SHA-256 digests are printed.
//   node mlkem.mjs encap <state-file> <their-ek-base64>
//     makes a key pair, encapsulates to their key; prints {"ek","ct","ss_sha256"}
//   node mlkem.mjs decap <state-file> <ct-base64> <label>
//     decapsulates with the key pair from the state file; derives the pre-shared key from its
//     own secret and the one from "encap"; prints {"ss_sha256","psk_sha256"}
import { ml_kem768 } from '@noble/post-quantum/ml-kem';
import { createHash, hkdfSync, randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';

const sha256 = (b) => createHash('sha256').update(b).digest('hex');
const [cmd, stateFile, arg, label] = process.argv.slice(2);

if (cmd === 'encap') {
  const seed = randomBytes(64);
  const { publicKey } = ml_kem768.keygen(seed);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(Buffer.from(arg, 'base64'));
  writeFileSync(stateFile, JSON.stringify({ seed: seed.toString('hex'),
    ss: Buffer.from(sharedSecret).toString('hex') }), { mode: 0o600 });
  console.log(JSON.stringify({ ek: Buffer.from(publicKey).toString('base64'),
    ct: Buffer.from(cipherText).toString('base64'), ss_sha256: sha256(sharedSecret) }));
} else if (cmd === 'decap') {
  const state = JSON.parse(readFileSync(stateFile, 'utf8'));
  const { secretKey } = ml_kem768.keygen(Buffer.from(state.seed, 'hex'));
  const mine = Buffer.from(ml_kem768.decapsulate(Buffer.from(arg, 'base64'), secretKey));
  const theirs = Buffer.from(state.ss, 'hex');
  const [lo, hi] = Buffer.compare(mine, theirs) <= 0 ? [mine, theirs] : [theirs, mine];
  const psk = Buffer.from(hkdfSync('sha256', Buffer.concat([lo, hi]), Buffer.alloc(0),
    Buffer.from(label, 'ascii'), 32));
  console.log(JSON.stringify({ ss_sha256: sha256(mine), psk_sha256: sha256(psk) }));
} else {
  console.error('usage: mlkem.mjs encap|decap ...');
  process.exit(2);
}
