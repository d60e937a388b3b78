#!/usr/bin/env python3
"""Compares the journal, cache and checkpoint of two runs of the program (Linux and Windows)
that watched the same client, after masking the fields that must differ between them:

- message prefixes "HH:MM:SS (PID):": the clock time and the process id of each run;
- the processor clock each run measured for itself: "method 3;MHz" and the MHz field of
  active_project records;
- the own task's name, which is the full path of its journal: the two slots differ, and the
  Windows program sees it through wine's Z: drive with backslashes;
- the system clock's seconds each record and cache line carries (a record's first field, the
  cache's Task mark, Last_new_wu, Prochain_releve and its gap Ecart_releve, the times of the
  saved end-of-task lines, checkpoint lines 2 and 3): the two runs cannot read the clock at the
  same instants (wine starts a program, and its detection child, seconds later);
- Task_ending and Task_journal, journal lengths (when the end of the task began, and at the
  last whole record): they count the masked fields' own widths (process ids, MHz, and the
  Windows journal's edd records); and Task_journal's digest of the journal's first bytes, which
  hold the first header's clock time and process id;
- the working sets of conso records and Conso cache lines (their count is kept): the client's
  smoothed working set of a running task changes from second to second, and the two programs
  ask for it at different instants;
- edd records, left out: the display adapters, from sysfs on Linux (none in a container) and
  from the display driver on Windows (wine's own there).

Exit status 0 when equal, 1 with a unified diff otherwise.

    scripts/compare-runs.py LINUX_SLOT WINDOWS_SLOT CLIENT_DIR
    scripts/compare-runs.py --between-clients REFERENCE_CLIENT_DIR OTHER_CLIENT_DIR

The second form compares the journals that the program's task uploaded under two clients
(DIR/uploads/sondrel_wu_r0_0), each run on its own: besides the masks above, the slot's number,
every clock time and every measured amount (a decimal number: CPU and elapsed times, fractions,
sizes and rates; an integer of 9 digits or more: a time or a size in bytes) are masked, since
two runs at different moments cannot agree on them, while every record, its order, its names and
its texts must be the same. The message that no OpenCL library was found is left out too: it
tells this machine (whose OpenCL loader the tests install) from a client's root, which holds
only the client's packages, not one client from another.
"""
import difflib
import os
import re
import sys


def read(path):
    with open(path, 'rb') as f:
        return f.read().decode('latin-1')


def mask_common(text, slot, client):
    # Paths: the slot's own journal and the client's directory, in either spelling.
    for own in (slot + '/out', 'Z:' + slot.replace('/', '\\') + '/out', 'Z:' + slot + '/out'):
        text = text.replace(own, '<own task>')
    for directory in ('Z:' + client.replace('/', '\\'), 'Z:' + client, client):
        text = text.replace(directory, '<client>')
    return text


PREFIX = re.compile(r'\d\d:\d\d:\d\d \(\d+\):')


def mask_journal(text):
    lines = []
    for line in text.split('\n'):
        line = PREFIX.sub('<time> (<pid>):', line)
        line = re.sub(r'method 3;\d+$', 'method 3;<MHz>', line)
        line = re.sub(r'^\d{9,};', '<time>;', line)
        if line.startswith('edd;'):
            continue
        fields = line.split(';')
        if len(fields) > 7 and fields[1].startswith('conso|'):
            fields[7:] = ['<working set>'] * (len(fields) - 7)
            line = ';'.join(fields)
        if len(fields) == 7 and fields[1] == 'active_project':
            fields[5] = '<MHz>'
            line = ';'.join(fields)
        lines.append(line)
    return '\n'.join(lines)


def mask_cache(text):
    lines = []
    for line in text.split('\n'):
        fields = line.split('\t')
        if fields[0] == 'Task' and len(fields) >= 3:
            fields[2] = '<time>'
        if fields[0] in ('Last_new_wu', 'Task_ending', 'Task_journal') and len(fields) >= 2:
            fields[1] = '<masked>'
        if fields[0] == 'Task_journal' and len(fields) >= 3:
            fields[2] = '<digest>'
        if fields[0] in ('Prochain_releve', 'Ecart_releve') and len(fields) >= 3:
            fields[2] = '<time>'
        if fields[0] == 'Conso' and len(fields) >= 3:
            values = fields[2].split(';')
            fields[2] = ';'.join(values[:5] + ['<working set>'] * (len(values) - 5))
        if fields[0] == 'Task_end_line' and len(fields) >= 2:
            fields[1] = re.sub(r'^\d{9,};', '<time>;', fields[1])
        lines.append('\t'.join(fields))
    return '\n'.join(lines)


def mask_checkpoint(text):
    lines = text.split('\n')
    for i in (1, 2):
        if i < len(lines) and lines[i]:
            lines[i] = '<time>'
    return '\n'.join(lines)


CLIENT_UPLOAD = 'uploads/sondrel_wu_r0_0'
MEASURED = re.compile(r'(?<![\w.])(\d+\.\d+|\d{9,})(?![\w.])')


NO_OPENCL = re.compile(r'^No OpenCL library found\n', re.M)


def mask_between_clients(text, client):
    text = NO_OPENCL.sub('', text)
    text = re.sub(re.escape(client) + r'/slots/\d+', '<client>/slots/<n>', text)
    text = text.replace(client, '<client>')
    return MEASURED.sub('<n>', mask_journal(text))


def compare_clients(reference, other):
    a = mask_between_clients(read(os.path.join(reference, CLIENT_UPLOAD)), reference)
    b = mask_between_clients(read(os.path.join(other, CLIENT_UPLOAD)), other)
    if a == b:
        print('journal: equal (%d lines)' % a.count('\n'))
        return 0
    sys.stdout.writelines(difflib.unified_diff(
        a.splitlines(True), b.splitlines(True), os.path.basename(reference) + '/journal',
        os.path.basename(other) + '/journal'))
    return 1


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--between-clients':
        return compare_clients(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]))
    linux, windows, client = (os.path.abspath(p) for p in sys.argv[1:4])
    equal = True
    for name, mask in (('out', mask_journal), ('cache', mask_cache),
                       ('checkpoint', mask_checkpoint)):
        a = mask(mask_common(read(linux + '/' + name), linux, client))
        b = mask(mask_common(read(windows + '/' + name), windows, client))
        if a != b:
            equal = False
            sys.stdout.writelines(difflib.unified_diff(
                a.splitlines(True), b.splitlines(True), 'linux/' + name, 'windows/' + name))
        else:
            print('%s: equal (%d lines)' % (name, a.count('\n')))
    raw = read(windows + '/out')
    if '\r' in raw:
        print('windows/out holds a CR byte')
        equal = False
    return 0 if equal else 1


if __name__ == '__main__':
    sys.exit(main())
