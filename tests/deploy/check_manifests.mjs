// SPDX-License-Identifier: GPL-3.0-or-later
// Checks deploy/k8s/*.yaml against the Kubernetes API's schemas (kubernetes-models) and
// for what deploy/README.md promises of them, and deploy/Dockerfile for syntax
// (dockerfile-utils). Prints every problem; exits 1 if there is any.
//   node check_manifests.mjs SOURCE_DIR
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { parseAllDocuments } from "yaml";
import { validate as validateDockerfile } from "dockerfile-utils";

const source = process.argv[2];
const problems = [];
const problem = (where, text) => problems.push(`${where}: ${text}`);

// The value of --NAME in a container's arguments ("--name=v" or "--name v"; "-j N" too).
function option(args, name) {
  const words = args.flatMap((a) => a.split(/\s+/)).filter(Boolean);
  for (let i = 0; i < words.length; ++i) {
    if (words[i].startsWith(`${name}=`)) return words[i].slice(name.length + 1);
    if (words[i] === name) return words[i + 1];
  }
  return undefined;
}
const cpus = (q) => (String(q).endsWith("m") ? parseFloat(q) / 1000 : parseFloat(q));

async function model(doc) {
  const [group, version] = doc.apiVersion.includes("/") ? doc.apiVersion.split("/") : ["", doc.apiVersion];
  const module = await import(`kubernetes-models/${group ? `${group}/` : ""}${version}`);
  const Kind = module[doc.kind];
  if (!Kind) throw new Error(`no schema for ${doc.apiVersion} ${doc.kind}`);
  return new Kind(doc);
}

function checkContainer(where, pod, c) {
  const args = [...(c.command ?? []), ...(c.args ?? [])];
  const req = c.resources?.requests ?? {};
  if (!req.cpu || !req.memory) problem(where, "resources.requests needs cpu and memory");
  if (!c.resources?.limits?.memory) problem(where, "resources.limits needs memory");
  for (const m of c.volumeMounts ?? [])
    if (!(pod.volumes ?? []).some((v) => v.name === m.name))
      problem(where, `volumeMount ${m.name} has no volume`);
  const workers = option(args, "--workers") ?? option(args, "-j");
  if (workers && req.cpu && Number(workers) > cpus(req.cpu))
    problem(where, `${workers} workers on a request of ${req.cpu} CPUs`);
  return args;
}

function checkDeployment(where, d, services) {
  const pod = d.spec.template.spec;
  for (const c of pod.containers) {
    const at = `${where} container ${c.name}`;
    const args = checkContainer(at, pod, c);
    if (args[0] !== "serve") problem(at, "does not run serve");
    const port = (c.ports ?? []).find((p) => p.name === "http");
    if (!port) problem(at, "no port named http");
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const get = c[probe]?.httpGet;
      if (get?.path !== "/health" || (get.port !== "http" && get.port !== port?.containerPort))
        problem(at, `${probe} must GET /health on the http port`);
    }
    if (option(args, "--host") !== "0.0.0.0" && option(args, "--host") !== "::")
      problem(at, "serve listens on 127.0.0.1 unless --host opens it");
    // The pod is killed terminationGracePeriodSeconds after deletion starts: preStop,
    // then SIGTERM and --grace for the requests in flight, each at most --timeout long.
    const grace = Number(option(args, "--grace") ?? 20);
    const timeout = Number(option(args, "--timeout") ?? 300);
    const preStop = Number(c.lifecycle?.preStop?.exec?.command?.find((w) => /^\d+$/.test(w)) ?? 0);
    const period = pod.terminationGracePeriodSeconds ?? 30;
    if (grace < timeout) problem(at, `--grace ${grace} is shorter than a request may last (--timeout ${timeout})`);
    if (period <= preStop + grace)
      problem(at, `terminationGracePeriodSeconds ${period} is not longer than preStop ${preStop} s + --grace ${grace} s`);
  }
  const labels = d.spec.template.metadata.labels;
  const svc = services.find((s) => Object.entries(s.spec.selector ?? {}).every(([k, v]) => labels[k] === v));
  if (!svc) problem(where, "no Service selects its pods");
  else if (!svc.spec.ports.some((p) => p.targetPort === "http")) problem(where, "its Service does not target the http port");
}

function checkJob(where, j) {
  const pod = j.spec.template.spec;
  if (pod.restartPolicy !== "Never" && pod.restartPolicy !== "OnFailure") problem(where, "restartPolicy");
  for (const c of pod.containers) {
    const at = `${where} container ${c.name}`;
    const args = checkContainer(at, pod, c);
    if (!args.join(" ").includes("--batch")) continue; // the merge step
    const shards = Number(option(args, "--shards"));
    if (j.spec.completionMode !== "Indexed") problem(where, "completionMode must be Indexed");
    if (shards !== j.spec.completions || shards !== j.spec.parallelism)
      problem(at, `--shards ${shards} must equal completions ${j.spec.completions} and parallelism ${j.spec.parallelism}`);
    if (!args.includes("--skip-existing") && !args.join(" ").includes("--skip-existing"))
      problem(at, "a retried pod must keep what it wrote (--skip-existing)");
    if (!/manifest-\$\{?JOB_COMPLETION_INDEX/.test(args.join(" ")))
      problem(at, "each pod needs its own manifest, named by JOB_COMPLETION_INDEX");
  }
}

const k8s = join(source, "deploy", "k8s");
const objects = [];
for (const name of readdirSync(k8s).filter((n) => n.endsWith(".yaml")).sort()) {
  for (const [i, doc] of parseAllDocuments(readFileSync(join(k8s, name), "utf8")).entries()) {
    const where = `${name} document ${i + 1}`;
    if (doc.errors.length) { problem(where, doc.errors.map((e) => e.message).join("; ")); continue; }
    const object = doc.toJS();
    try {
      (await model(object)).validate();
    } catch (e) {
      problem(where, `${object?.kind}: ${e.message}`);
      continue;
    }
    objects.push({ where: `${name} ${object.kind} ${object.metadata.name}`, object });
  }
}
const services = objects.filter((o) => o.object.kind === "Service").map((o) => o.object);
const claims = new Set(objects.filter((o) => o.object.kind === "PersistentVolumeClaim").map((o) => o.object.metadata.name));
for (const { where, object } of objects) {
  if (object.kind === "Deployment") checkDeployment(where, object, services);
  if (object.kind === "Job") checkJob(where, object);
  for (const v of object.spec?.template?.spec?.volumes ?? [])
    if (v.persistentVolumeClaim && !claims.has(v.persistentVolumeClaim.claimName))
      problem(where, `no PersistentVolumeClaim ${v.persistentVolumeClaim.claimName} in deploy/k8s`);
}
for (const kind of ["Deployment", "Service", "Job"])
  if (!objects.some((o) => o.object.kind === kind)) problem("deploy/k8s", `no ${kind}`);

const dockerfile = readFileSync(join(source, "deploy", "Dockerfile"), "utf8");
for (const d of validateDockerfile(dockerfile))
  if (d.severity === 1) problem(`Dockerfile line ${d.range.start.line + 1}`, d.message);
for (const [pattern, what] of [[/^FROM debian:12(-slim)?\b.*$/m, "a Debian 12 base"],
                               [/cmake --install/, "the install tree of cmake --install"],
                               [/^VOLUME \["\/voices"\]/m, "the voices directory as a volume"],
                               [/^USER (?!0\b|root\b)/m, "a user other than root"]])
  if (!pattern.test(dockerfile)) problem("Dockerfile", `no ${what}`);

for (const p of problems) console.log(`FAILED: ${p}`);
console.log(`deploy manifests: ${objects.length} Kubernetes objects valid against the API schemas, ` +
            `Dockerfile parsed; ${problems.length} problems`);
process.exit(problems.length ? 1 : 0);
