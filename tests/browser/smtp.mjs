// The SMTP test server of tests/support (python3-aiosmtpd) for browser tests:
// a CA and a certificate for "localhost" made with OpenSSL, the server with
// STARTTLS and one login, and the messages it received. The program started
// next trusts its CA.
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { freePort, root } from "./harness.mjs";

export async function startSmtp({ user = "shop@example.com", password = "secret" } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-smtp-"));
  const p = (n) => path.join(dir, n);
  const ossl = (...args) => execFileSync("/usr/bin/openssl", args, { stdio: "ignore" });
  fs.writeFileSync(p("ext.cnf"), "subjectAltName=DNS:localhost,DNS:mail.localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
    "-subj", "/CN=Kivo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  ossl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=localhost");
  ossl("x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"), "-CAcreateserial",
    "-out", p("srv.crt"), "-days", "2", "-extfile", p("ext.cnf"));
  const spool = p("spool");
  fs.mkdirSync(spool);
  const port = await freePort();
  const child = spawn("/usr/bin/python3", [path.join(root, "tests", "support", "smtp_server.py"), "--port", String(port),
    "--spool", spool, "--cert", p("srv.crt"), "--key", p("srv.key"), "--mode", "starttls", "--user", user,
    "--password", password], { stdio: "ignore" });
  for (let i = 0; i < 400 && !fs.existsSync(path.join(spool, "ready")); i++) await new Promise((r) => setTimeout(r, 50));
  if (!fs.existsSync(path.join(spool, "ready"))) throw new Error("the SMTP test server did not start");
  process.env.KIVO_SMTP_CA_FILE = p("ca.crt");
  return {
    port, ca: p("ca.crt"), user, password,
    messages() {
      return fs.readdirSync(spool).filter((n) => /^msg-\d+\.json$/.test(n)).sort()
        .map((n) => JSON.parse(fs.readFileSync(path.join(spool, n), "utf8")));
    },
    stop() {
      child.kill("SIGKILL");
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The settings lines that send the program's e-mail through `smtp` to the owner.
export function mailConfig(smtp) {
  return ["smtp_host = localhost", `smtp_port = ${smtp.port}`, `smtp_user = ${smtp.user}`,
    `smtp_password = ${smtp.password}`, "email_to = owner@example.com"];
}
