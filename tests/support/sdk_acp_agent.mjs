// A tiny ACP agent written on the pinned ACP SDK (protocol version 1), for the test that proves
// the connector speaks the real wire. KESTRO_TEST_AGENTS_DIR names the folder whose node_modules
// hold the SDK.
//
// Prompts: one that begins with "permission" announces a tool call, asks the client's
// permission with the options allow_once "Allow" and reject_once "Reject", and answers
// "permission: <chosen option id>" (or "permission: cancelled"); any other prompt is answered
// "echo: <prompt>". Every turn ends with end_turn.
//
// With SDK_ACP_LIST set it also offers `session/list`: three sessions, "listed-1" to
// "listed-3", titled "Listed <n>" and updated 2026-12-17T01:47:4<n>.225Z, two per page.

import { createRequire } from "node:module";
import { Readable, Writable } from "node:stream";
import { pathToFileURL } from "node:url";

const require = createRequire(`${process.env.KESTRO_TEST_AGENTS_DIR}/`);
const acp = await import(pathToFileURL(require.resolve("@agentclientprotocol/sdk")).href);

let next = 0;
const sessions = new Map();

function say(client, sessionId, text) {
  return client.notify(acp.methods.client.session.update, {
    sessionId,
    update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } },
  });
}

const app = acp
  .agent({ name: "kestro-sdk-test-agent" })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: acp.PROTOCOL_VERSION,
    agentCapabilities: {
      loadSession: false,
      promptCapabilities: { image: false },
      ...(process.env.SDK_ACP_LIST ? { sessionCapabilities: { list: {} } } : {}),
    },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.list, ({ params }) => {
    const all = [1, 2, 3].map((n) => ({
      sessionId: `listed-${n}`,
      cwd: process.cwd(),
      title: `Listed ${n}`,
      updatedAt: `2026-12-17T01:47:4${n}.225Z`,
    }));
    const start = params.cursor ? Number(params.cursor) : 0;
    const page = { sessions: all.slice(start, start + 2) };
    if (start + 2 < all.length) {
      page.nextCursor = String(start + 2);
    }
    return page;
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    const sessionId = `sdk-${++next}`;
    sessions.set(sessionId, params.cwd);
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const { sessionId } = params;
    const text = params.prompt
      .filter((block) => block.type === "text")
      .map((block) => block.text)
      .join("");
    if (!text.startsWith("permission")) {
      await say(client, sessionId, `echo: ${text}`);
      return { stopReason: "end_turn" };
    }
    const toolCall = { toolCallId: "call-1", title: "Edit notes.txt", kind: "edit" };
    await client.notify(acp.methods.client.session.update, {
      sessionId,
      update: { sessionUpdate: "tool_call", status: "pending", ...toolCall },
    });
    const answer = await client.request(acp.methods.client.session.requestPermission, {
      sessionId,
      toolCall,
      options: [
        { optionId: "allow", name: "Allow", kind: "allow_once" },
        { optionId: "reject", name: "Reject", kind: "reject_once" },
      ],
    });
    const chosen = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
    await say(client, sessionId, `permission: ${chosen}`);
    return { stopReason: "end_turn" };
  })
  .onNotification(acp.methods.agent.session.cancel, () => {});

app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
