"""Encoding a corpus into shards of little-endian uint16 ids (the rank-order encoding by
default, or the module's `encode`), optionally with a special token's id before or after every
document, on local processes or a Dask cluster.

Layout of the work. The inputs are laid end to end, by their sizes on disk, into one stream of
bytes, and the stream is cut every `shard_bytes` bytes. A shard holds the documents that start in
its part of the stream: a .txt file that is not split, or a compressed file, is one unit that
starts at its first byte; a plain .jsonl file, or a .txt file split into lines, has a document
starting at every line, and a .txt file split into paragraphs at every line that is not blank
and follows a blank one (a paragraph is read to its end by the shard where it starts). Since the
cuts depend only on the inputs and `shard_bytes`, every shard's content is fixed before any work
starts, and the output is the same bytes whatever the number of workers or the engine. A part of
the stream in which no document starts (inside a large .txt file, a long line or paragraph)
makes no shard; the plan finds the document starts by reading, for each part, only up to the
first document start in it.

A worker encodes a shard's documents in batches of one input's documents with one native call
each (velkari_tools._native), which gives the ids of each text exactly as one call per text
would, already packed as uint16: the ids never become Python ints.

A shard is written as shard-NNNNN.bin (the ids), shard-NNNNN.idx (uint64 offsets, counted in ids,
one per document plus the end) and shard-NNNNN.json (its counts and the sha256 of the other two),
each under a temporary name first and then renamed; the .json comes last and marks the shard
finished, so a rerun of the same plan keeps it once its files match it. The .json and the
manifest say which encoding made the ids; a run of the other encoding into the same directory
is refused. A run holds a lock on the output directory, so two runs never share one.

The parts: `plan` lists the inputs and cuts the stream into shards, `documents` reads the
documents that start in a shard, `shards` encodes one shard into its files and reads finished
ones back, `engines` runs the shards in this process, on a process pool or on a Dask cluster.
"""

from .engines import encode_corpus
from .plan import DEFAULT_SHARD_BYTES, UNICODE_VERSION, CorpusError
from .shards import read_shards

__all__ = ["CorpusError", "encode_corpus", "read_shards", "UNICODE_VERSION", "DEFAULT_SHARD_BYTES"]
