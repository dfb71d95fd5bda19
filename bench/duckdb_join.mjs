// node duckdb_join.mjs [--fast] [--memory-limit=SIZE] OUT_CSV IN_CSV...
//
// Natural-joins the CSV files from left to right in an in-memory DuckDB and
// writes the rows, without header, to OUT_CSV. Each input is read with
// read_csv's default settings and named after its file (R1.csv -> R1).
// --fast sets preserve_insertion_order=false, which lets DuckDB write rows in
// any order. --memory-limit sets memory_limit (e.g. 256MB); DuckDB then
// spills to a directory beside OUT_CSV.
import { DuckDBInstance } from '@duckdb/node-api';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2);
const fast = args[0] === '--fast';
if (fast) args.shift();
let memoryLimit = null;
if (args.length > 0 && args[0].startsWith('--memory-limit=')) {
  memoryLimit = args.shift().slice('--memory-limit='.length);
}
if (args.length < 2) {
  console.error(
      'usage: node duckdb_join.mjs [--fast] [--memory-limit=SIZE] OUT_CSV ' +
      'IN_CSV...');
  process.exit(2);
}
const [out, ...inputs] = args;

// A string literal for SQL.
const literal = (s) => `'${s.replaceAll("'", "''")}'`;

// The field names in the header line of a CSV file.
const fields = (file) => {
  const fd = fs.openSync(file, 'r');
  const buf = Buffer.alloc(4096);
  const n = fs.readSync(fd, buf, 0, buf.length, 0);
  fs.closeSync(fd);
  return buf.toString('utf8', 0, n).split(/\r?\n/)[0].split(',');
};

// DuckDB refuses a NATURAL JOIN without shared fields; the natural join of
// such operands is their cross product, so those are written as CROSS JOIN.
let from = '';
const seen = new Set();
for (const file of inputs) {
  const table = `read_csv(${literal(file)}) AS "${path.basename(file, '.csv')}"`;
  const names = fields(file);
  if (from === '') {
    from = table;
  } else {
    const shared = names.some((name) => seen.has(name));
    from += ` ${shared ? 'NATURAL' : 'CROSS'} JOIN ${table}`;
  }
  names.forEach((name) => seen.add(name));
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
// As many threads as the CPUs this process may run on, not the machine's.
await connection.run(`SET threads = ${os.availableParallelism()}`);
if (fast) await connection.run('SET preserve_insertion_order = false');
if (memoryLimit !== null) {
  await connection.run(`SET memory_limit = ${literal(memoryLimit)}`);
  await connection.run(
      `SET temp_directory = ${literal(`${out}.duckdb-tmp`)}`);
}
await connection.run(
  `COPY (SELECT * FROM ${from}) TO ${literal(out)} (FORMAT csv, HEADER false)`);
connection.closeSync();
instance.closeSync();
