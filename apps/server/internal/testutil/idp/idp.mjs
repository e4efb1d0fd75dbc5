// A real OpenID provider (npm oidc-provider) on a loopback port, for the
// sign-in tests and the local run command. Development only: any login name
// signs in, with any password, and the keys are made afresh at every start.
// Every sign-in asks for the name, then for consent.
//
// Install once:  npm ci --prefix apps/server/internal/testutil/idp
//
// Usage:
//   node apps/server/internal/testutil/idp/idp.mjs [options]
//
//   --host H              address to listen on (default 127.0.0.1)
//   --port N              port to listen on; 0 picks a free one (default 0)
//   --issuer URL          issuer address (default http://H:PORT)
//   --client-id ID        client id (default backup-web)
//   --client-secret S     client secret (default "s3cr3t+/ =&%:x", characters
//                         that form-encoding changes; the provider takes
//                         printable ASCII only)
//   --redirect-uri URI    registered redirect URI, repeatable (default
//                         http://127.0.0.1/auth/oidc/callback). An http URI
//                         on 127.0.0.1, [::1] or localhost matches that host
//                         on every port (loopback redirection of a native
//                         client).
//   --auth-method M       client_secret_basic (default) or
//                         client_secret_post; with client_secret_post the
//                         provider refuses Basic credentials, so a client
//                         must fall back to form parameters.
//   --groups G1,G2        the "groups" claim of every account (default none)
//   --id-token-ttl SEC    lifetime of ID tokens (default 3600)
//
// When it listens it prints one line to standard output:
//   ready <issuer>
// and serves until it is killed. Every account's id is its login name; the
// claims are sub = preferred_username = the login, name "User <login>",
// email "<login>@example.test".
import { randomBytes, generateKeyPairSync } from 'node:crypto';
import { createServer } from 'node:http';
import process from 'node:process';

import Provider, { interactionPolicy } from 'oidc-provider';

function parseArgs(argv) {
  const opts = {
    host: '127.0.0.1',
    port: 0,
    issuer: '',
    clientId: 'backup-web',
    clientSecret: 's3cr3t+/ =&%:x',
    redirectUris: [],
    authMethod: 'client_secret_basic',
    groups: [],
    idTokenTTL: 3600,
  };
  for (let i = 0; i < argv.length; i += 1) {
    const name = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value of ${name}`);
    i += 1;
    switch (name) {
      case '--host': opts.host = value; break;
      case '--port': opts.port = Number.parseInt(value, 10); break;
      case '--issuer': opts.issuer = value; break;
      case '--client-id': opts.clientId = value; break;
      case '--client-secret': opts.clientSecret = value; break;
      case '--redirect-uri': opts.redirectUris.push(value); break;
      case '--auth-method': opts.authMethod = value; break;
      case '--groups': opts.groups = value.split(',').filter((g) => g !== ''); break;
      case '--id-token-ttl': opts.idTokenTTL = Number.parseInt(value, 10); break;
      default: throw new Error(`unknown option ${name}`);
    }
  }
  if (opts.redirectUris.length === 0) opts.redirectUris.push('http://127.0.0.1/auth/oidc/callback');
  return opts;
}

function signingKey() {
  const { privateKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
  const jwk = privateKey.export({ format: 'jwk' });
  return { ...jwk, kid: randomBytes(8).toString('hex'), alg: 'RS256', use: 'sig' };
}

// Standard output carries the ready line only: whoever started us may stop
// reading it after that line, and a write to a closed pipe would end us.
for (const name of ['log', 'info', 'warn', 'debug']) {
  console[name] = (...args) => { process.stderr.write(`${args.join(' ')}\n`); };
}

const opts = parseArgs(process.argv.slice(2));

// Every authorization asks for the name, also in a browser that signed in
// before: the provider's own session would otherwise sign the browser in as
// the first name again, with only the consent page to press, and a login
// posted to that page is answered server_error. A name other than the one
// the provider's session holds first ends that session (the provider's own
// sign-out page, which a browser submits by itself).
const { Check } = interactionPolicy;
const policy = interactionPolicy.base();
policy.get('login').checks.add(new Check(
  'login_each_authorization',
  'every sign-in asks for the name',
  (ctx) => (ctx.oidc.result?.login ? Check.NO_NEED_TO_PROMPT : Check.REQUEST_PROMPT),
));

const server = createServer();
server.listen(opts.port, opts.host, () => {
  const { port } = server.address();
  const host = opts.host.includes(':') ? `[${opts.host}]` : opts.host;
  const issuer = opts.issuer || `http://${host}:${port}`;

  const provider = new Provider(issuer, {
    clients: [{
      client_id: opts.clientId,
      client_secret: opts.clientSecret,
      application_type: 'native',
      redirect_uris: opts.redirectUris,
      grant_types: ['authorization_code'],
      response_types: ['code'],
      token_endpoint_auth_method: opts.authMethod,
    }],
    jwks: { keys: [signingKey()] },
    cookies: { keys: [randomBytes(32).toString('hex')] },
    pkce: { methods: ['S256'], required: () => true },
    interactions: { policy },
    claims: {
      openid: ['sub'],
      profile: ['preferred_username', 'name'],
      email: ['email'],
      groups: ['groups'],
    },
    ttl: {
      IdToken: opts.idTokenTTL,
      AccessToken: 3600,
      AuthorizationCode: 60,
      Interaction: 3600,
      Session: 86400,
      Grant: 86400,
    },
    async findAccount(ctx, id) {
      return {
        accountId: id,
        async claims() {
          return {
            sub: id,
            preferred_username: id,
            name: `User ${id}`,
            email: `${id}@example.test`,
            groups: opts.groups,
          };
        },
      };
    },
  });
  // Quiet: the tests read only the ready line.
  provider.on('server_error', (ctx, err) => { process.stderr.write(`idp server error: ${err}\n`); });
  server.on('request', provider.callback());
  process.stdout.write(`ready ${issuer}\n`);
});
