"""A plain Python model of a training call, for tests: it recounts every pair at every step,
as slowly and as obviously as possible, and says what the real call must print, log and save.

Chunks are what each read returns, with a UTF-8 sequence cut by a read carried to the next chunk;
ties between pairs of equal count go to a learned pair, then to the smaller merged id, then to
the smaller (left, right).
"""

from collections import Counter

import regex

from velkari_tools.constants import BANNER, SEPARATOR
from velkari_tools.constants import CHUNK_BYTES as CHUNK
from velkari_tools.constants import CONVERTED_LINE as CONVERTED
from velkari_tools.constants import START_LINE as START
from velkari_tools.modelfile import parse_model  # noqa: F401 - the saved model, read back

REAPPLY_STOP_MISSES = 7
LEARN_ITERATIONS = 700
MIN_MERGE_COUNT = 10
ID_LIMIT = 65536


def incomplete_tail_length(data):
    """Bytes at the end of `data` that start a well-formed UTF-8 sequence but stop short."""
    for length in range(1, min(3, len(data)) + 1):
        try:
            data[-length:].decode("utf-8")
        except UnicodeDecodeError as error:
            if error.reason == "unexpected end of data" and error.start == 0:
                return length
    return 0


def split_chunks(data):
    """The chunks that reads of up to CHUNK bytes (less the bytes carried) make of `data`."""
    chunks = []
    carried = b""
    position = 0
    while True:
        got = data[position:position + CHUNK - len(carried)]
        position += len(got)
        if not got:
            if carried:
                chunks.append(carried)
            return chunks
        filled = carried + got
        tail = incomplete_tail_length(filled)
        carried = filled[len(filled) - tail:]
        if tail < len(filled):
            chunks.append(filled[:len(filled) - tail])


def chunk_text(chunk):
    text = chunk.decode("utf-8", "replace")
    return text.replace("<|im_start|>", "^").replace("<|im_end|>", "^")


def next_id(lookup):
    if len(lookup) >= ID_LIMIT:
        return None
    if len(lookup) not in lookup:
        return len(lookup)
    return min(set(range(ID_LIMIT)) - lookup.keys())


def chunk_to_ids(model, text):
    """The chunk's ids, as a str of chr(id)."""
    ids = []
    for cluster in regex.findall(r"\X", text):
        if cluster not in model.unicode_lookup:
            token_id = next_id(model.lookup)
            if token_id is None:
                ids.append(0)
                continue
            model.unicode_lookup[cluster] = token_id
            model.lookup[token_id] = cluster.encode()
        ids.append(model.unicode_lookup[cluster])
    return "".join(map(chr, ids))


# A sequence of ids is held as a str with one character per id (chr(id)): then `str.replace`,
# which rewrites occurrences left to right without overlap, is exactly the merge step, and long
# sequences stay fast enough for multi-megabyte tests.

def count_pairs(ids):
    return {(ord(left), ord(right)): count for (left, right), count in
            Counter(zip(ids, ids[1:])).items()}


def merge_pair(ids, pair, merged_id):
    return ids.replace(chr(pair[0]) + chr(pair[1]), chr(merged_id))


def choose(counts, merges, excluded=()):
    """The pair with the greatest count; among equals a learned pair, then the smaller merged
    id, then the smaller pair. None when no pair is left."""
    def order(item):
        pair, count = item
        learned = pair in merges
        return (-count, not learned, merges.get(pair, 0), pair)
    candidates = [item for item in counts.items() if item[0] not in excluded]
    return min(candidates, key=order) if candidates else None


def plain_encode(ids, merges):
    """Encoding's merge loop done the plain way: recount, choose, stop at the first chosen pair
    that is not learned, merge, recount again."""
    sequence = "".join(map(chr, ids))
    while len(sequence) >= 2:
        pair, _ = choose(count_pairs(sequence), merges)
        if pair not in merges:
            break
        sequence = merge_pair(sequence, pair, merges[pair])
    return [ord(c) for c in sequence]


def pair_text(pair):
    return f"({pair[0]}, {pair[1]})"


def merge_line(new_id, pair, count, iteration):
    return f"Token {new_id} | Merge {pair_text(pair)} | {count} Times | Loop {iteration}\n"


class Model:
    def __init__(self, lookup=None, merges=None, unicode_lookup=None):
        self.lookup = {k: (v.encode() if isinstance(v, str) else bytes(v))
                       for k, v in (lookup or {}).items()}
        self.merges = dict(merges or {})
        self.unicode_lookup = dict(unicode_lookup or {})

    def __eq__(self, other):
        return (self.lookup, self.merges, self.unicode_lookup) == \
            (other.lookup, other.merges, other.unicode_lookup)

    def __repr__(self):
        return (f"Model(lookup={len(self.lookup)} entries, merges={len(self.merges)}, "
                f"unicode_lookup={len(self.unicode_lookup)})")


def reapply_learned_merges(model, ids, out):
    tried = set()
    failures = 0
    while failures < REAPPLY_STOP_MISSES:
        best = choose(count_pairs(ids), model.merges, tried)
        if best is None:
            break
        pair = best[0]
        if pair in model.merges:
            ids = merge_pair(ids, pair, model.merges[pair])
            failures = 0
            out.append("Found a match between the max occur with already learned | Pair is "
                       f"{pair_text(pair)}\n")
        else:
            tried.add(pair)
            failures += 1
            out.append("Failed to find a match between the max occur with already learned | "
                       f"Failed Count {failures}\n")
    return ids


def learn_new_merges(model, ids, out, log, print_logs):
    for iteration in range(LEARN_ITERATIONS):
        best = choose(count_pairs(ids), model.merges)
        if best is None or best[1] < MIN_MERGE_COUNT:
            return
        pair, count = best
        if pair in model.merges:
            out.append(f"No News Loop count is {iteration}\n")
            ids = merge_pair(ids, pair, model.merges[pair])
            continue
        if pair[0] not in model.lookup or pair[1] not in model.lookup:
            raise AssertionError("This should not happen")
        new_id = next_id(model.lookup)
        if new_id is None:
            return
        model.merges[pair] = new_id
        model.lookup[new_id] = model.lookup[pair[0]] + model.lookup[pair[1]]
        line = merge_line(new_id, pair, count, iteration)
        if print_logs:
            log.append(line)
        ids = merge_pair(ids, pair, new_id)
        out.append(line)


def train(model, data, print_logs=False):
    """Trains `model` in place on the bytes `data`; returns (standard output, training log)."""
    model.unicode_lookup["oov"] = 0
    model.lookup[0] = b""
    out = [START]
    log = []
    for chunk_index, chunk in enumerate(split_chunks(data)):
        ids = chunk_to_ids(model, chunk_text(chunk))
        if chunk_index != 0:
            ids = reapply_learned_merges(model, ids, out)
        out.append(CONVERTED)
        learn_new_merges(model, ids, out, log, print_logs)
        out.append(BANNER)
        log.append(SEPARATOR)
    return "".join(out), "".join(log)
