"""A small TOML writer for the daemon's configuration: tables of strings,
booleans, integers and (nested) arrays of those."""

import json


def _value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)  # a JSON string is a TOML basic string
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_value(x) for x in v) + "]"
    raise TypeError(f"cannot write {v!r} as TOML")


def dumps(config):
    """config: {table: {key: value}}; top-level keys that are not dicts are written first."""
    out = []
    for key, value in config.items():
        if not isinstance(value, dict):
            out.append(f"{key} = {_value(value)}")
    for table, body in config.items():
        if isinstance(body, dict):
            out.append(f"\n[{table}]")
            for key, value in body.items():
                out.append(f"{key} = {_value(value)}")
    return "\n".join(out).lstrip("\n") + "\n"


def merge(base, override):
    """base with override's tables merged in, key by key (a None value deletes)."""
    merged = {k: dict(v) if isinstance(v, dict) else v for k, v in base.items()}
    for table, body in (override or {}).items():
        if isinstance(body, dict):
            target = merged.setdefault(table, {})
            for key, value in body.items():
                if value is None:
                    target.pop(key, None)
                else:
                    target[key] = value
        elif body is None:
            merged.pop(table, None)
        else:
            merged[table] = body
    return merged
