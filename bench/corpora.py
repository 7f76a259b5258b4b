#!/usr/bin/env python3
"""Builds the benchmark corpora from documentation that Debian ships, written by others.

Usage:
    python bench/corpora.py            # builds what is missing, prints the paths and sizes
    python bench/corpora.py --force    # rebuilds both files
    python bench/corpora.py --quiet    # prints nothing unless something goes wrong

Output, in bench/corpora/ (git-ignored):
    english.txt  about 14 MB of English prose: the Python 3.11 documentation sources
                 (python3.11-doc), the Debian Administrator's Handbook (debian-handbook, en-US)
                 and the Debian Reference (debian-reference-en).
    mixed.txt    about 4 MB of translated documentation in many scripts, one block per
                 language of at most 400 kB, only the lines that were translated: Hindi and
                 Marathi (Devanagari), Tamil, Gujarati, Persian, Korean, Russian, Ukrainian and
                 Greek from the GNOME user help (gnome-user-docs, Hindi with GTK's messages);
                 Arabic, Japanese and Chinese from the Debian Administrator's Handbook; Hebrew
                 and Thai from GTK's message catalogues (libgtk2.0-common).

Other scripts import `build()` or run this file; a second run with both files present does
nothing. Needs `apt-get download` and `dpkg-deb` (a Debian system whose package lists are up
to date: run `apt-get update` once) and the standard library only. The downloaded packages are
kept in bench/corpora/packages/ so that a rebuild does not fetch them again.
"""

from __future__ import annotations

import argparse
import gzip
import html.parser
import re
import struct
import subprocess
import sys
from pathlib import Path

CORPORA = Path(__file__).resolve().parent / "corpora"
PACKAGES = CORPORA / "packages"
EXTRACTED = CORPORA / "extracted"

ENGLISH_PACKAGES = ["python3.11-doc", "debian-handbook", "debian-reference-en"]
MIXED_PACKAGES = ["gnome-user-docs", "debian-handbook", "libgtk2.0-common"]

BLOCK_BYTES = 400_000  # per language of mixed.txt, so that no script dominates


def log(quiet: bool, message: str) -> None:
    if not quiet:
        print(message, flush=True)


def extracted(package: str, quiet: bool) -> Path:
    """The package's files, downloaded and unpacked once."""
    target = EXTRACTED / package
    if (target / ".done").exists():
        return target
    PACKAGES.mkdir(parents=True, exist_ok=True)
    debs = sorted(PACKAGES.glob(f"{package}_*.deb"))
    if not debs:
        log(quiet, f"downloading {package}")
        subprocess.run(["apt-get", "download", "-q", package], cwd=PACKAGES, check=True,
                       stdout=subprocess.DEVNULL)
        debs = sorted(PACKAGES.glob(f"{package}_*.deb"))
    if not debs:
        sys.exit(f"apt-get download {package} gave no package file")
    target.mkdir(parents=True, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", str(debs[-1]), str(target)], check=True)
    (target / ".done").touch()
    return target


class TextOfMarkup(html.parser.HTMLParser):
    """The text of an HTML or XML page: paragraphs on lines of their own, no markup."""

    SKIPPED = {"script", "style", "head", "title", "info", "credit", "license", "desc"}
    BLOCKS = {"p", "div", "li", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "pre", "br", "title",
              "section", "item", "note", "screen", "code", "td", "dt", "dd"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.parts: list[str] = []
        self.skipping = 0

    def handle_starttag(self, tag: str, attrs: list) -> None:
        if tag in self.SKIPPED:
            self.skipping += 1
        elif tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_endtag(self, tag: str) -> None:
        if tag in self.SKIPPED:
            self.skipping = max(0, self.skipping - 1)
        elif tag in self.BLOCKS:
            self.parts.append("\n")

    def handle_data(self, data: str) -> None:
        if not self.skipping:
            self.parts.append(data)

    def text(self) -> str:
        lines = (re.sub(r"[ \t\r\f\v]+", " ", line).strip() for line in "".join(self.parts).split("\n"))
        return "\n".join(line for line in lines if line) + "\n"


def markup_text(path: Path) -> str:
    parser = TextOfMarkup()
    parser.feed(path.read_text(encoding="utf-8", errors="replace"))
    parser.close()
    return parser.text()


def catalogue_text(path: Path) -> str:
    """The translations of a gettext .mo file, one message a line."""
    data = path.read_bytes()
    order = "<" if data[:4] == b"\xde\x12\x04\x95" else ">"
    _, count, _, translations = struct.unpack(order + "4I", data[4:20])
    lines = []
    for index in range(1, count):  # entry 0 is the catalogue header
        length, offset = struct.unpack(order + "2I", data[translations + 8 * index:translations + 8 * index + 8])
        for message in data[offset:offset + length].split(b"\0"):
            text = message.decode("utf-8", errors="replace").replace("_", "").strip()
            if text:
                lines.append(" ".join(text.split()))
    return "\n".join(lines) + "\n"


def translated(text: str) -> str:
    """The lines of `text` that were translated: more non-ASCII characters than ASCII letters.
    Translations of documentation leave untranslated paragraphs in English."""
    kept = []
    for line in text.splitlines():
        non_ascii = sum(1 for char in line if char > "\x7f")
        ascii_letters = sum(1 for char in line if char.isascii() and char.isalpha())
        if non_ascii > ascii_letters:
            kept.append(line)
    return "\n".join(kept) + "\n"


def capped(text: str, limit: int) -> str:
    """At most `limit` bytes of `text`, cut at a line end."""
    data = text.encode()
    if len(data) <= limit:
        return text
    return data[:limit].rsplit(b"\n", 1)[0].decode() + "\n"


def english_text(quiet: bool) -> str:
    python_doc = extracted("python3.11-doc", quiet) / "usr/share/doc/python3.11/html/_sources"
    handbook = extracted("debian-handbook", quiet) / "usr/share/doc/debian-handbook/html/en-US"
    reference = extracted("debian-reference-en", quiet) / "usr/share/debian-reference"
    parts = [path.read_text(encoding="utf-8") for path in sorted(python_doc.rglob("*.rst.txt"))]
    parts += [markup_text(path) for path in sorted(handbook.glob("*.html"))]
    parts += [gzip.decompress(path.read_bytes()).decode("utf-8") for path in sorted(reference.glob("*.txt.gz"))]
    return "".join(parts)


def mixed_text(quiet: bool) -> str:
    help_root = extracted("gnome-user-docs", quiet) / "usr/share/help"
    handbook = extracted("debian-handbook", quiet) / "usr/share/doc/debian-handbook/html"
    gtk = extracted("libgtk2.0-common", quiet) / "usr/share/locale"

    def gnome(language: str) -> str:
        return "".join(markup_text(page) for page in sorted((help_root / language / "gnome-help").glob("*.page")))

    def book(language: str) -> str:
        return "".join(markup_text(page) for page in sorted((handbook / language).glob("*.html")))

    def catalogues(language: str) -> str:
        return "".join(catalogue_text(path) for path in sorted((gtk / language / "LC_MESSAGES").glob("*.mo")))

    sources = {
        "Hindi": lambda: gnome("hi") + catalogues("hi"),
        "Marathi": lambda: gnome("mr"),
        "Tamil": lambda: gnome("ta"),
        "Gujarati": lambda: gnome("gu"),
        "Arabic": lambda: book("ar-MA"),
        "Persian": lambda: gnome("fa"),
        "Hebrew": lambda: catalogues("he"),
        "Japanese": lambda: book("ja-JP"),
        "Chinese": lambda: book("zh-CN"),
        "Korean": lambda: gnome("ko"),
        "Thai": lambda: catalogues("th"),
        "Russian": lambda: gnome("ru"),
        "Ukrainian": lambda: gnome("uk"),
        "Greek": lambda: gnome("el"),
    }
    blocks = []
    for language, text in sources.items():
        blocks.append(capped(translated(text()), BLOCK_BYTES))
        log(quiet, f"  {language}: {len(blocks[-1].encode()):,} bytes")
    return "".join(blocks)


def build(force: bool = False, quiet: bool = False) -> dict[str, Path]:
    """Builds the corpora that are missing (all of them with `force`); returns their paths."""
    CORPORA.mkdir(parents=True, exist_ok=True)
    outputs = {"english": (CORPORA / "english.txt", english_text),
               "mixed": (CORPORA / "mixed.txt", mixed_text)}
    for name, (path, make) in outputs.items():
        if force or not path.exists():
            log(quiet, f"building {path.name}")
            text = make(quiet)
            partial = path.with_suffix(".partial")
            partial.write_text(text, encoding="utf-8", newline="")
            partial.replace(path)  # a half-written corpus never looks finished
        log(quiet, f"{path}: {path.stat().st_size:,} bytes")
    return {name: path for name, (path, _) in outputs.items()}


def main() -> None:
    parser = argparse.ArgumentParser(description="Builds bench/corpora/english.txt and mixed.txt.")
    parser.add_argument("--force", action="store_true", help="rebuild even if the files exist")
    parser.add_argument("--quiet", action="store_true", help="print nothing on success")
    args = parser.parse_args()
    build(force=args.force, quiet=args.quiet)


if __name__ == "__main__":
    main()
