// ESM entry: the same add-on and exports as the CommonJS entry.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const addon = require('./index.js');

export const { ConnectionStatus, WebTransportClient } = addon;
export default addon;
