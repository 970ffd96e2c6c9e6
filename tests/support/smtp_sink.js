// An SMTP sink for the e-mail tests: STARTTLS on the given certificate, AUTH PLAIN/LOGIN with one
// user, no AUTH before TLS. Every accepted message is parsed and written to the output file as one
// JSON line. Prints "PORT <n>" once it listens on 127.0.0.1.
//   node smtp_sink.js <key.pem> <cert.pem> <user> <password> <out.jsonl>
'use strict';
const fs = require('fs');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');

const [keyFile, certFile, user, password, outFile] = process.argv.slice(2);
// SMTP_SINK_DELAY_MS: how long each message waits before it is accepted (a slow server).
const delayMs = Number(process.env.SMTP_SINK_DELAY_MS || 0);

const server = new SMTPServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  authMethods: ['PLAIN', 'LOGIN'],
  allowInsecureAuth: false,
  logger: false,
  onAuth(auth, session, cb) {
    if (auth.username === user && auth.password === password) return cb(null, { user });
    return cb(new Error('Invalid username or password'));
  },
  onData(stream, session, cb) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', async () => {
      const raw = Buffer.concat(chunks);
      const parsed = await simpleParser(raw);
      const headers = {};
      for (const [k, v] of parsed.headers) headers[k] = typeof v === 'string' ? v : (v && v.text) || JSON.stringify(v);
      fs.appendFileSync(outFile, JSON.stringify({
        session: session.id,
        secure: session.secure,
        user: session.user || null,
        mailFrom: session.envelope.mailFrom && session.envelope.mailFrom.address,
        rcptTo: session.envelope.rcptTo.map((r) => r.address),
        subject: parsed.subject,
        from: parsed.from && parsed.from.text,
        to: parsed.to && parsed.to.text,
        replyTo: parsed.replyTo && parsed.replyTo.text,
        html: parsed.html,
        headers,
        raw: raw.toString('utf8'),
      }) + '\n');
      if (delayMs > 0) setTimeout(cb, delayMs); else cb();
    });
  },
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`PORT ${server.server.address().port}\n`);
});
