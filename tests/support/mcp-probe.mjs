// Drives `kestro mcp` through the pinned MCP SDK's stdio client, which checks every answer
// against the protocol's own schemas. Usage: node mcp-probe.mjs <kestro> <file to share>.
// Prints one JSON line: the listed tool names and the result of share_file.
// KESTRO_TEST_AGENTS_DIR names the folder whose node_modules hold the SDK; the server gets this
// process's environment.

import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(`${process.env.KESTRO_TEST_AGENTS_DIR}/`);
const load = (path) => import(pathToFileURL(require.resolve(path)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const [kestro, file] = process.argv.slice(2);
const env = Object.fromEntries(
  Object.entries(process.env).filter(([, value]) => typeof value === "string"),
);
const transport = new StdioClientTransport({ command: kestro, args: ["mcp"], env });
const client = new Client({ name: "kestro-mcp-probe", version: "1.0.0" });
await client.connect(transport);
await client.ping();
const listed = await client.listTools();
const call = await client.callTool({ name: "share_file", arguments: { path: file } });
const refused = await client.callTool({ name: "share_preview", arguments: { port: 0 } });
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    tools: listed.tools.map((tool) => tool.name),
    call,
    refused,
  }),
);
await client.close();
