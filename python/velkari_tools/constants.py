"""What a training call writes, in one place for the tools and the tests: its chunk size, its exact
console and log texts, and the names of the files it leaves in its directory."""

# Training reads its file in chunks of this many bytes (less a UTF-8 sequence cut by a read,
# carried to the next chunk) and writes a checkpoint after each.
CHUNK_BYTES = 3_067_833

# Console lines (standard output), in the order a call prints them.
START_LINE = "Just Started\n"
CONVERTED_LINE = "Finish converting new read chunk to tokens\n"
MERGE_PREFIX = "Token "  # "Token NEW | Merge (LEFT, RIGHT) | COUNT Times | Loop I"
SAVED_LINE = " Saved Successfully \n"
BANNER = "-" * 45 + " \n" + SAVED_LINE + "-" * 45 + "\n"  # after each chunk's checkpoint

# The training log: its first text, and what follows each chunk.
START_OF_LOG = "Started \n "
SEPARATOR = "\n" + "-" * 83 + "\n"

# The files a training writes in its working directory (`velkari train` also keeps the console
# lines there).
CHECKPOINT = "tokenizer"
SETTINGS = CHECKPOINT + ".json"  # the whole-corpus training's settings, beside its model
TRAIN_LOG = "train.log"
CONSOLE = "console.txt"
