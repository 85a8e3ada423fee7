#!/usr/bin/env python3
"""Fails when an include points up or sideways in the layer order of docs/architecture.md, or when
folders inside one layer include each other in a cycle, or when vrel/src and server/src hold folders of
one name.

The order is the fenced block after the line '<!-- layers -->' in that file: one layer a line, lowest
first, each line the folders of that layer. A file may include its own folder and any folder of a lower
layer; a folder of its own layer or a higher one is a violation. Inside a layer, a folder and its
sub-folders (cache, cache/host, ...) may include one another only one way: a folder that includes a
folder which includes it back, directly or through others, is a violation."""
import os
import re
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where the code of each layer's folders lives: vrel/src/<folder>, marlo's own tree, the engine and tools.
SOURCE_ROOTS = ['vrel/src', 'server/src']
SINGLE_FOLDER_ROOTS = {'marlo/src': 'marlo', 'marlo/include/marlo': 'marlo', 'tools/src': 'tools'}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_order(doc):
    text = open(doc, encoding='utf-8').read()
    block = re.search(r'<!-- layers -->\s*```[a-z]*\n(.*?)```', text, re.S)
    if not block:
        sys.exit('check-layers: no "<!-- layers -->" block in %s' % doc)
    rank = {}
    for number, line in enumerate(l for l in block.group(1).splitlines() if l.strip()):
        for folder in line.split('#')[0].split():
            rank[folder] = number
    return rank


def folder_of(path):
    """The layer folder of a source file, or None when the file is in no layer."""
    for prefix, folder in SINGLE_FOLDER_ROOTS.items():
        if path.startswith(prefix + '/'):
            return folder
    for prefix in SOURCE_ROOTS:
        if path.startswith(prefix + '/'):
            rest = path[len(prefix) + 1:]
            return rest.split('/')[0] if '/' in rest else None
    return None


def target_folder(include, own):
    if '/' not in include or include.startswith('.'):
        return own  # a file of the same folder, or a generated header beside it
    first = include.split('/')[0]
    return first


def own_directory(path):
    """The folder of a file under a source root with its sub-folders ('cache/host'), or None."""
    for prefix in SOURCE_ROOTS:
        if path.startswith(prefix + '/'):
            return os.path.dirname(path[len(prefix) + 1:]) or None
    return None


def folder_cycles(edges):
    """One violation per include that closes a cycle of folders: the include, and the way back."""
    found = []
    for (source, target), where in sorted(edges.items()):
        # The shortest way back from target to source, breadth first.
        back = {target: None}
        queue = [target]
        while queue and source not in back:
            here = queue.pop(0)
            for (a, b) in edges:
                if a == here and b not in back:
                    back[b] = here
                    queue.append(b)
        if source not in back:
            continue
        way = [source]
        while way[-1] != target:
            way.append(back[way[-1]])
        way.reverse()
        found.append('%s: %s includes %s back (%s)' % (where, target, source, ' -> '.join([source] + way)))
    return found


def shared_names():
    """Folders that more than one source root holds under the same name ('servlets' in vrel/src and in
    server/src): both roots are include paths, so an include of such a folder cannot be told apart and
    its layer is unknown."""
    seen = {}
    for base in SOURCE_ROOTS:
        top = os.path.join(root, base)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            if os.path.isdir(os.path.join(top, name)):
                seen.setdefault(name, []).append(base)
    return ['%s: a folder of this name is in %s: rename one, their includes cannot be told apart' %
            (name, ' and '.join('%s/%s' % (b, name) for b in bases)) for name, bases in sorted(seen.items())
            if len(bases) > 1]


def main():
    rank = read_order(os.path.join(root, 'docs/architecture.md'))
    violations = shared_names()
    unknown = set()
    edges = {}  # (folder, folder of its layer) -> the first include, for the cycle check
    for base in SOURCE_ROOTS + list(SINGLE_FOLDER_ROOTS):
        top = os.path.join(root, base)
        for directory, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith(('.hpp', '.cpp', '.h', '.y', '.l')):
                    continue
                path = os.path.relpath(os.path.join(directory, name), root)
                own = folder_of(path)
                if own is None:
                    continue
                if own not in rank:
                    unknown.add(own)
                    continue
                text = open(os.path.join(root, path), encoding='utf-8', errors='replace').read()
                own_dir = own_directory(path)
                for match in INCLUDE.finditer(text):
                    include = match.group(1)
                    target = target_folder(include, own)
                    if own_dir and '/' in include and not include.startswith('.') and target in rank \
                            and rank[target] == rank[own] and os.path.dirname(include) != own_dir:
                        line = text.count('\n', 0, match.start()) + 1
                        edges.setdefault((own_dir, os.path.dirname(include)),
                                         '%s:%d: includes "%s"' % (path, line, include))
                    if target == own or target not in rank:
                        continue  # same folder, or a system or third-party header in quotes
                    if rank[target] >= rank[own]:
                        line = text.count('\n', 0, match.start()) + 1
                        direction = 'up' if rank[target] > rank[own] else 'sideways'
                        violations.append('%s:%d: includes "%s": %s points %s from %s' %
                                          (path, line, include, target, direction, own))
    violations.extend(folder_cycles(edges))
    for folder in sorted(unknown):
        violations.append('%s: folder is in no layer of docs/architecture.md' % folder)
    for v in violations:
        print(v)
    if violations:
        print('check-layers: %d violation(s) of the layer order' % len(violations))
        return 1
    print('check-layers: every include points down, and no folders of a layer include each other back')
    return 0


if __name__ == '__main__':
    sys.exit(main())
