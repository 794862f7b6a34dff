// Example bank page: talks to the Quill Plugin Host on this computer.
//
// Query parameters (all optional):
//   host=localhost      loopback name of the host: localhost, 127.0.0.1, [::1] or *.localhost
//   httpsPort=11755     port of the host's HTTPS server (tried first)
//   httpPort=11754      port of the host's HTTP server (tried when HTTPS fails)
//   https=0 / http=0    skip one of the two
//   timeout=120         seconds to wait for one reply (the host may be asking the user)
//   name=...            container name (default: demo-<random>)
//   algorithm=EC-P256   or RSA-2048
//   keep=1              keep the container after the run (default: delete it)
//   auto=1              run all steps when the page has loaded
//
// The outcome is written as JSON into <pre id="results">, whose data-status attribute is
// idle, running, done or error.
"use strict";

(function () {
  const DEFAULT_HTTPS_PORT = 11755;
  const DEFAULT_HTTP_PORT = 11754;
  const DEFAULT_TIMEOUT_SECONDS = 120;

  const $ = (id) => document.getElementById(id);

  // ---- Configuration ------------------------------------------------------------------------

  // The page sends PINs to the host, so it only ever talks to loopback: a link with another
  // host in it must not be able to send them elsewhere.
  function loopbackHost(value) {
    const host = (value || "localhost").toLowerCase();
    if (host === "localhost" || host === "127.0.0.1" || host === "[::1]") return host;
    const label = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
    if (new RegExp(`^(?:${label}\\.)+localhost$`).test(host)) return host;
    throw new Error(`"${value}" is not a loopback host name (localhost, 127.0.0.1, [::1] or *.localhost)`);
  }

  function portNumber(value, fallback, what) {
    if (value === null || value === "") return fallback;
    if (!/^\d{1,5}$/.test(value) || Number(value) < 1 || Number(value) > 65535) {
      throw new Error(`${what} "${value}" is not a port number`);
    }
    return Number(value);
  }

  function readConfig() {
    const params = new URLSearchParams(window.location.search);
    const host = loopbackHost(params.get("host"));
    const candidates = [];
    if (params.get("https") !== "0") {
      candidates.push(`https://${host}:${portNumber(params.get("httpsPort"), DEFAULT_HTTPS_PORT, "httpsPort")}/`);
    }
    if (params.get("http") !== "0") {
      candidates.push(`http://${host}:${portNumber(params.get("httpPort"), DEFAULT_HTTP_PORT, "httpPort")}/`);
    }
    if (candidates.length === 0) throw new Error("https=0 and http=0 leave nothing to try");
    const timeout = Number(params.get("timeout") || DEFAULT_TIMEOUT_SECONDS);
    if (!(timeout > 0 && timeout <= 3600)) throw new Error(`timeout "${params.get("timeout")}" is out of range`);
    return {
      candidates,
      timeoutMs: timeout * 1000,
      name: params.get("name"),
      algorithm: params.get("algorithm"),
      keep: params.get("keep") === "1",
      auto: params.get("auto") === "1",
    };
  }

  // ---- State and output ---------------------------------------------------------------------

  let config = null;
  const state = { host: null, name: null, pin: null, signature: null, signedText: null };
  const results = { status: "idle", host: null, attempts: [], steps: [] };

  function randomText(length, alphabet) {
    const bytes = new Uint8Array(length);
    window.crypto.getRandomValues(bytes);
    return Array.from(bytes, (b) => alphabet[b % alphabet.length]).join("");
  }

  function publish(status, error) {
    results.status = status;
    if (error) results.error = error;
    else delete results.error;
    const pre = $("results");
    pre.textContent = JSON.stringify(results, null, 2);
    pre.dataset.status = status;
    const line = $("status");
    line.className = status === "error" || status === "done" ? status : "";
    line.textContent =
      status === "error" ? `Error: ${error}` : status === "done" ? "All steps done." : status === "running" ? "Working…" : "Idle.";
  }

  // A copy of a command fit for showing and recording: the PIN is masked.
  function shown(command) {
    const copy = Object.assign({}, command);
    if ("pin" in copy) copy.pin = "***";
    return copy;
  }

  function showStep(step, request, httpStatus, replyText) {
    const box = document.createElement("div");
    box.className = "step";
    const title = document.createElement("h3");
    title.textContent = `${step}${httpStatus ? ` (HTTP ${httpStatus})` : ""}`;
    const requestPre = document.createElement("pre");
    requestPre.textContent = JSON.stringify(request);
    const replyPre = document.createElement("pre");
    let pretty = replyText;
    try {
      pretty = JSON.stringify(JSON.parse(replyText), null, 2);
    } catch (e) {
      // not JSON: shown as it came
    }
    replyPre.textContent = pretty;
    box.append(title, requestPre, replyPre);
    $("log").append(box);
  }

  // ---- Talking to the host ------------------------------------------------------------------

  // One POST with the command as the body. text/plain keeps it a simple CORS request.
  async function post(url, command) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), config.timeoutMs);
    try {
      const response = await fetch(url, {
        method: "POST",
        mode: "cors",
        credentials: "omit",
        cache: "no-store",
        redirect: "error",
        headers: { "Content-Type": "text/plain;charset=UTF-8" },
        body: JSON.stringify(command),
        signal: controller.signal,
        // Browsers that guard loopback access ask the user for this permission; the hint
        // lets them ask before the request instead of failing it.
        targetAddressSpace: "loopback",
      });
      return { httpStatus: response.status, text: await response.text() };
    } catch (error) {
      if (error && error.name === "AbortError") {
        throw new Error(`no reply from ${url} within ${config.timeoutMs / 1000} s`);
      }
      if (error instanceof TypeError) {
        // fetch gives a bare TypeError for every network failure, the denied permission included.
        const wrapped = new Error(
          `the browser could not reach ${url}. Is the host running? For HTTPS: is its certificate trusted? ` +
            "If the browser asked whether this site may access apps and services on this device " +
            "(local network access), it must be allowed; a denial can be undone in the site settings.",
        );
        wrapped.network = true;
        throw wrapped;
      }
      throw error;
    } finally {
      clearTimeout(timer);
    }
  }

  function httpProblem(httpStatus) {
    if (httpStatus === 403) {
      return "the host refused this page's domain (the user has not approved it, or declined)";
    }
    if (httpStatus === 500) return "the host could not run the command (is the plug-in loaded?)";
    return `unexpected HTTP status ${httpStatus}`;
  }

  // Sends a command to the host found, records and shows the exchange, and returns the result
  // of a successful command; throws with the reason otherwise.
  async function command(step, cmd) {
    if (!state.host) throw new Error("the host has not been found yet");
    let reply;
    try {
      reply = await post(state.host, cmd);
    } catch (error) {
      results.steps.push({ step, request: shown(cmd), error: error.message });
      showStep(step, shown(cmd), 0, error.message);
      throw error;
    }
    let parsed = null;
    try {
      parsed = JSON.parse(reply.text);
    } catch (e) {
      parsed = null;
    }
    results.steps.push({ step, request: shown(cmd), httpStatus: reply.httpStatus, reply: parsed !== null ? parsed : reply.text });
    showStep(step, shown(cmd), reply.httpStatus, reply.text);
    if (reply.httpStatus !== 200) throw new Error(`${step}: ${httpProblem(reply.httpStatus)}`);
    if (!parsed || parsed.ok !== true) {
      const e = parsed && parsed.error ? `${parsed.error.code}: ${parsed.error.message}` : "the reply is not JSON";
      throw new Error(`${step}: ${e}`);
    }
    return parsed.result;
  }

  // ---- Steps --------------------------------------------------------------------------------

  async function findHost() {
    state.host = null;
    results.host = null;
    results.attempts = [];
    const problems = [];
    for (const url of config.candidates) {
      const about = { cmd: "about" };
      try {
        const reply = await post(url, about);
        showStep(`about at ${url}`, about, reply.httpStatus, reply.text);
        let parsed = null;
        try {
          parsed = JSON.parse(reply.text);
        } catch (e) {
          parsed = null;
        }
        if (reply.httpStatus === 200 && parsed && parsed.ok === true) {
          state.host = url;
          results.host = url;
          results.about = parsed.result;
          results.attempts.push({ url, ok: true });
          $("host").textContent = `${url} — ${parsed.result.name} ${parsed.result.version}`;
          return url;
        }
        const problem = reply.httpStatus !== 200 ? httpProblem(reply.httpStatus) : "the reply is not a plug-in answer";
        results.attempts.push({ url, ok: false, httpStatus: reply.httpStatus, error: problem });
        problems.push(`${url}: ${problem}`);
      } catch (error) {
        results.attempts.push({ url, ok: false, error: error.message });
        problems.push(error.message);
      }
    }
    $("host").textContent = "not found";
    throw new Error(`the host was not found: ${problems.join(" | ")}`);
  }

  function containerName() {
    if (!state.name) {
      const typed = $("name").value.trim();
      state.name = typed || config.name || `demo-${randomText(8, "0123456789abcdef")}`;
      $("name").value = state.name;
    }
    return state.name;
  }

  function containerPin() {
    if (!state.pin) {
      // A random PIN for a demonstration container that lives only for this run.
      state.pin = $("pin").value || randomText(12, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
    }
    return state.pin;
  }

  async function listContainers() {
    const result = await command("listContainers", { cmd: "listContainers" });
    results.containers = result.containers.map((c) => c.name);
    return result;
  }

  async function createContainer() {
    const algorithm = $("algorithm").value;
    const result = await command("createContainer", {
      cmd: "createContainer",
      name: containerName(),
      pin: containerPin(),
      algorithm,
    });
    results.container = result.name;
    results.algorithm = result.algorithm;
    return result;
  }

  async function sign() {
    const text = $("text").value;
    const result = await command("sign", { cmd: "sign", name: containerName(), pin: containerPin(), data: text });
    state.signature = result.signature;
    state.signedText = text;
    results.signature = result.signature;
    return result;
  }

  async function verify() {
    if (!state.signature) throw new Error("nothing signed yet");
    const result = await command("verify", {
      cmd: "verify",
      name: containerName(),
      data: state.signedText,
      signature: state.signature,
    });
    results.valid = result.valid;
    if (!result.valid) throw new Error(`verify: the signature did not verify (${result.reason})`);
    return result;
  }

  async function deleteContainer() {
    const result = await command("deleteContainer", { cmd: "deleteContainer", name: containerName(), pin: containerPin() });
    results.deleted = result.deleted === true;
    state.name = null;
    state.pin = null;
    state.signature = null;
    return result;
  }

  async function runAll() {
    results.steps = [];
    delete results.valid;
    delete results.deleted;
    await findHost();
    await listContainers();
    await createContainer();
    await sign();
    await verify();
    if (!$("keep").checked) await deleteContainer();
  }

  // Runs one action with the status shown; only one at a time.
  let busy = false;
  async function perform(action) {
    if (busy) return;
    busy = true;
    publish("running");
    try {
      await action();
      publish("done");
    } catch (error) {
      publish("error", error && error.message ? error.message : String(error));
    } finally {
      busy = false;
    }
  }

  function needHost(action) {
    return async () => {
      if (!state.host) await findHost();
      await action();
    };
  }

  function start() {
    try {
      config = readConfig();
    } catch (error) {
      publish("error", error.message);
      return;
    }
    if (config.name) $("name").value = config.name;
    if (config.algorithm === "EC-P256" || config.algorithm === "RSA-2048") $("algorithm").value = config.algorithm;
    $("keep").checked = config.keep;
    $("run").addEventListener("click", () => perform(runAll));
    $("find").addEventListener("click", () => perform(findHost));
    $("list").addEventListener("click", () => perform(needHost(listContainers)));
    $("create").addEventListener("click", () => perform(needHost(createContainer)));
    $("sign").addEventListener("click", () => perform(needHost(sign)));
    $("verify").addEventListener("click", () => perform(needHost(verify)));
    $("delete").addEventListener("click", () => perform(needHost(deleteContainer)));
    // Typing another name or PIN starts with another container.
    $("name").addEventListener("change", () => {
      state.name = null;
      state.signature = null;
    });
    $("pin").addEventListener("change", () => {
      state.pin = null;
    });
    publish("idle");
    if (config.auto) perform(runAll);
  }

  start();
})();
