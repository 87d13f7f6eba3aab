// Reads a JSON array of [input, base-or-null] pairs from the file named on the command line
// and prints, as one JSON array, what Node's WHATWG URL makes of each pair.
'use strict';
const fs = require('fs');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map(([input, base]) => {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return {
      href: url.href, origin: url.origin, protocol: url.protocol, username: url.username,
      password: url.password, host: url.host, hostname: url.hostname, port: url.port,
      pathname: url.pathname, search: url.search, hash: url.hash,
    };
  } catch (e) {
    return { failure: true };
  }
});
process.stdout.write(JSON.stringify(results));
