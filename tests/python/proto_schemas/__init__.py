"""Test-only protobuf schemas of the two message sets, built with descriptor_pb2 so that the
Python protobuf package can serve as an independent codec in the cross-check tests."""

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

_F = descriptor_pb2.FieldDescriptorProto
_SCALARS = {
    "INT32": _F.TYPE_INT32,
    "UINT32": _F.TYPE_UINT32,
    "UINT64": _F.TYPE_UINT64,
    "BOOL": _F.TYPE_BOOL,
    "FLOAT": _F.TYPE_FLOAT,
    "STRING": _F.TYPE_STRING,
    "BYTES": _F.TYPE_BYTES,
}


def build(package, enums, messages, oneofs=None):
    """enums: [(name, [(value, debug_name, json_name)])]; messages: [(name, [(number, field,
    kind, type?)])] with the kinds of the C++ tables. Returns {message name: class} and
    {enum name: EnumDescriptor}."""
    fd = descriptor_pb2.FileDescriptorProto(name=f"{package}_test.proto", package=package, syntax="proto3")
    # Each enum sits in a holder message of its own: protobuf scopes enum value names at the
    # enclosing level, and several enums share names such as NONE.
    for name, values in enums:
        e = fd.message_type.add(name=f"{name}Scope").enum_type.add(name=name)
        for value, debug, json_name in values:
            e.value.add(name=json_name or f"{name.upper()}_{debug.upper()}", number=value)
    oneofs = oneofs or {}
    for name, fields in messages:
        m = fd.message_type.add(name=name)
        if name in oneofs:
            m.oneof_decl.add(name=oneofs[name])
        for entry in fields:
            number, field, kind = entry[:3]
            ref = entry[3] if len(entry) > 3 else None
            f = m.field.add(name=field, number=number)
            repeated = kind.startswith("REP_")
            base = kind[4:] if repeated else kind
            f.label = _F.LABEL_REPEATED if repeated else _F.LABEL_OPTIONAL
            if base == "ENUM":
                f.type = _F.TYPE_ENUM
                f.type_name = f".{package}.{ref}Scope.{ref}"
            elif base == "MSG":
                f.type = _F.TYPE_MESSAGE
                f.type_name = f".{package}.{ref}"
            else:
                f.type = _SCALARS[base]
            if name in oneofs:
                f.oneof_index = 0
    pool = descriptor_pool.DescriptorPool()
    pool.Add(fd)
    classes = {}
    for name, _ in messages:
        classes[name] = message_factory.GetMessageClass(pool.FindMessageTypeByName(f"{package}.{name}"))
    return classes
