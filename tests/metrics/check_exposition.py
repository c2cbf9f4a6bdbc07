#!/usr/bin/python3
"""Strict check of a Prometheus text exposition (format 0.0.4) read from the file named by
the first argument.

The text must pass prometheus_client's own parser and, line by line, the stricter rules a
scraper relies on: a final line feed and no blank lines; per family exactly one HELP and one
TYPE line, both before its samples, and its samples together; valid metric and label names;
only the escapes the format defines; values as Prometheus writes them; no series twice;
counters named ..._total with values that are neither negative nor NaN. Every sample the
line check finds must be the one the library parsed.

On success prints every sample as `name{label="value",...} value`, labels sorted by name,
one per line, and exits 0; otherwise prints the first fault to standard error and exits 1.
"""
import math
import re
import sys

from prometheus_client.parser import text_string_to_metric_families

NAME = r'[a-zA-Z_:][a-zA-Z0-9_:]*'
LABEL_NAME = r'[a-zA-Z_][a-zA-Z0-9_]*'
LABEL_VALUE = r'"(?:[^"\\\n]|\\[\\"n])*"'
PAIR = LABEL_NAME + '=' + LABEL_VALUE
SAMPLE = re.compile(r'(?P<name>' + NAME + r')(?:\{(?P<labels>(?:' + PAIR + r'(?:,' + PAIR + r')*)?)\})? '
                    r'(?P<value>\S+)\Z')
PAIRS = re.compile(r'(' + LABEL_NAME + r')=(' + LABEL_VALUE + r')')
HELP = re.compile(r'# HELP (?P<name>' + NAME + r') (?P<text>(?:[^\\\n]|\\[\\n])*)\Z')
TYPE = re.compile(r'# TYPE (?P<name>' + NAME + r') (?P<type>counter|gauge|histogram|summary|untyped)\Z')
VALUE = re.compile(r'[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\Z|NaN\Z|[+-]Inf\Z')


class Fault(Exception):
    pass


def unescape(quoted):
    body = quoted[1:-1]
    return re.sub(r'\\(.)', lambda m: {'n': '\n', '\\': '\\', '"': '"'}[m.group(1)], body)


def parse_value(text):
    if text == 'NaN':
        return math.nan
    if text.endswith('Inf'):
        return -math.inf if text.startswith('-') else math.inf
    return float(text)


def check_lines(text):
    if not text:
        raise Fault('empty exposition')
    if not text.endswith('\n'):
        raise Fault('the text does not end with a line feed')
    if '\r' in text:
        raise Fault('carriage return in the text')
    helps, types, done = {}, {}, set()
    current, current_has_samples = None, False
    series = set()
    samples = []
    for number, line in enumerate(text[:-1].split('\n'), 1):
        where = 'line %d (%r)' % (number, line)
        if line == '':
            raise Fault(where + ': blank line')
        if line.startswith('#'):
            m = HELP.match(line) or TYPE.match(line)
            if not m:
                raise Fault(where + ': neither HELP nor TYPE')
            name = m.group('name')
            table = helps if line.startswith('# HELP') else types
            if name in done:
                raise Fault(where + ': family ' + name + ' appears a second time')
            if name == current and current_has_samples:
                raise Fault(where + ': ' + name + ' declared after its samples')
            if name in table:
                raise Fault(where + ': second ' + line.split()[1] + ' line for ' + name)
            if name != current:
                if current is not None:
                    done.add(current)
                current, current_has_samples = name, False
            table[name] = m.group('text') if table is helps else m.group('type')
            continue
        m = SAMPLE.match(line)
        if not m:
            raise Fault(where + ': not a sample line')
        name = m.group('name')
        # A histogram's series carry a suffix of its family's name.
        family = name
        if current is not None and types.get(current) == 'histogram' and name in (
                current + '_bucket', current + '_sum', current + '_count'):
            family = current
        if family != current:
            raise Fault(where + ': sample of ' + name + ' outside its family')
        if family not in helps or family not in types:
            raise Fault(where + ': ' + name + ' has no HELP or no TYPE line')
        labels = {}
        for label, quoted in PAIRS.findall(m.group('labels') or ''):
            if label in labels:
                raise Fault(where + ': label ' + label + ' twice')
            if label.startswith('__'):
                raise Fault(where + ': reserved label name ' + label)
            labels[label] = unescape(quoted)
        if not VALUE.match(m.group('value')):
            raise Fault(where + ': value ' + m.group('value') + ' is not a Prometheus number')
        value = parse_value(m.group('value'))
        if types[family] == 'histogram' and name == family:
            raise Fault(where + ': histogram sample without a suffix')
        if types[family] == 'histogram' and name.endswith('_bucket') and 'le' not in labels:
            raise Fault(where + ': histogram bucket without le')
        if types[family] == 'counter':
            if not name.endswith('_total'):
                raise Fault(where + ': counter ' + name + ' does not end in _total')
            if math.isnan(value) or value < 0:
                raise Fault(where + ': counter value ' + m.group('value'))
        key = (name, tuple(sorted(labels.items())))
        if key in series:
            raise Fault(where + ': the same series twice')
        series.add(key)
        samples.append((name, labels, value))
        current_has_samples = True
    for name in types:
        if name not in helps:
            raise Fault(name + ' has a TYPE but no HELP line')
    for name in helps:
        if name not in types:
            raise Fault(name + ' has a HELP but no TYPE line')
    return samples


def same(a, b):
    return (math.isnan(a) and math.isnan(b)) or a == b


def main():
    with open(sys.argv[1], encoding='utf-8') as f:
        text = f.read()
    try:
        samples = check_lines(text)
        parsed = [(s.name, dict(s.labels), s.value)
                  for family in text_string_to_metric_families(text) for s in family.samples]
    except Fault as e:
        print(e, file=sys.stderr)
        return 1
    except Exception as e:  # the library's parser refused the text
        print('prometheus_client: %s: %s' % (type(e).__name__, e), file=sys.stderr)
        return 1
    if len(parsed) != len(samples) or any(
            p[0] != s[0] or p[1] != s[1] or not same(p[2], s[2]) for p, s in zip(parsed, samples)):
        print('prometheus_client read other samples than the lines hold', file=sys.stderr)
        return 1
    for name, labels, value in samples:
        text_labels = ','.join('%s="%s"' % (k, v.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n'))
                               for k, v in sorted(labels.items()))
        print('%s%s %s' % (name, '{' + text_labels + '}' if text_labels else '', repr(value)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
