import pytest

from wv_zelto_sdk import zelto

V1_TOUCH = {
    # finger: {field: number}; fields absent for a finger are not members
    "Thumb": {"NormalForce1": 4000, "TangentialForce1": 4001, "TangentialDirection1": 4002, "NormalForce2": 4003,
              "TangentialForce2": 4004, "TangentialDirection2": 4005, "SelfProximity1": 4006, "Status": 4008},
    **{finger: {"NormalForce1": b, "TangentialForce1": b + 1, "TangentialDirection1": b + 2, "NormalForce2": b + 3,
                "TangentialForce2": b + 4, "TangentialDirection2": b + 5, "NormalForce3": b + 6,
                "TangentialForce3": b + 7, "TangentialDirection3": b + 8, "SelfProximity1": b + 9,
                "SelfProximity2": b + 11, "MutualProximity": b + 13, "Status": b + 15}
       for finger, b in [("Index", 4009), ("Middle", 4025), ("Ring", 4041)]},
    "Pinky": {"NormalForce1": 4057, "TangentialForce1": 4058, "TangentialDirection1": 4059, "NormalForce2": 4060,
              "TangentialForce2": 4061, "TangentialDirection2": 4062, "SelfProximity1": 4063,
              "MutualProximity1": 4065, "Status": 4067},
}
FINGERS5 = ["Thumb", "Index", "Middle", "Ring", "Pinky"]

TABLE_V1 = [
    ("EnterOta", 900), ("SkuType", 901), ("SetFactoryKey", 910), ("SetSn", 920), ("StallDuration", 936),
    ("PwmSmall", 942), ("PwmNormal", 948), ("PwmFull", 954), ("StallCurrentSmall", 960),
    ("StallCurrentNormal", 966), ("StallCurrentFull", 972), ("SlaveId", 1000), ("Baudrate", 1001),
    ("Force", 1002), ("SetReboot", 1009), ("Position", 1010), ("Speed", 1016), ("Led", 1022), ("Current", 1023),
    ("Turbo", 1030), ("TurboInterval", 1031), ("TurboDuration", 1032), ("AutoCalibration", 1033),
    ("ManualCalibration", 1034), ("ActionCmd", 1098), ("ActionNum", 1099), ("ActionData", 1100),
    ("GetNowPosition", 2000), ("GetNowSpeed", 2006), ("GetNowCurrent", 2012), ("GetMotorState", 2018),
    ("GetVoltage", 2024), ("GetButtonStatus", 2025), ("GetFwVersion", 3000), ("GetSn", 3010),
    *[(f"Get{f}{field}", n) for f in FINGERS5 for field, n in sorted(V1_TOUCH[f].items(), key=lambda kv: kv[1])],
    *[(f"Set{f}Reset", 4100 + i) for i, f in enumerate(FINGERS5)],
    *[(f"Set{f}Calibration", 4105 + i) for i, f in enumerate(FINGERS5)],
    *[(f"SetTouchEnabled{f}", 4110 + i) for i, f in enumerate(FINGERS5)],
    ("GetTouchFwVersion", 4200),
    *[(f"GetTouchRawData{f}", 4300 + 22 * i) for i, f in enumerate(FINGERS5)],
]

TABLE_V2 = [
    ("EnterOta", 900), ("SkuType", 901), ("ResetGesture", 902), ("ResetSettings", 903), ("LEDSwitch", 904),
    ("BuzzerSwitch", 905), ("VibrationSwitch", 906), ("SetFactoryKey", 910), ("SetSn", 920),
    ("ThumbFlexCurrent", 930), ("ThumbAuxCurrent", 931), ("IndexCurrent", 932), ("MiddleCurrent", 933),
    ("RingCurrent", 934), ("PinkyCurrent", 935), ("ThumbAuxLockCurrent", 936), ("UnitMode", 937),
    ("FingerMinPosition", 938), ("FingerMaxPosition", 940), ("FingerMaxSpeed", 942), ("FingerMaxCurrent", 944),
    ("FingerMinPositionRead", 946), ("FingerMaxPositionRead", 952), ("FingerMaxSpeedRead", 958),
    ("FingerMaxCurrentRead", 964), ("SlaveId", 1000), ("Baudrate", 1001), ("BaudrateCAN", 1002),
    ("SetReboot", 1009), ("PositionAndTime", 1010), ("PositionAndSpeed", 1022), ("Speed", 1034),
    ("Current", 1040), ("Pwm", 1046), ("PositionAndTimeSingle", 1052), ("PositionAndSpeedSingle", 1055),
    ("SpeedSingle", 1058), ("CurrentSingle", 1060), ("PwmSingle", 1062), ("Led", 1064), ("Turbo", 1065),
    ("TurboInterval", 1066), ("AutoCalibration", 1068), ("ManualCalibration", 1069), ("PositionByPercent", 1070),
    ("ActionCmd", 1098), ("ActionNum", 1099), ("ActionData", 1100), ("GetNowPosition", 2000),
    ("GetNowSpeed", 2006), ("GetNowCurrent", 2012), ("GetMotorState", 2018), ("GetButtonStatus", 2025),
    ("GetFwVersion", 3000), ("GetSn", 3010),
    *[(f"SetTouchEnabled{f}", 4000 + i) for i, f in enumerate(FINGERS5)],
    *[(f"Set{f}Reset", 4005 + i) for i, f in enumerate(FINGERS5)],
    *[(f"Set{f}Calibration", 4010 + i) for i, f in enumerate(FINGERS5)],
    ("GetTouchFwVersion", 4100), ("GetMultiFinger3DForce", 4200), ("GetMultiFingerProximity", 4215),
    ("GetMultiFingerTouchStatus", 4225), ("GetSingleFinger3DForce", 4250), ("GetSingleFingerProximity", 4254),
    ("GetSingleFingerTouchStatus", 4260),
    *[(f"GetTouchRawData{f}", 4300 + 12 * i) for i, f in enumerate(FINGERS5)],
]

MAPS = [("RegisterAddressV1", TABLE_V1, 112), ("RegisterAddressV2", TABLE_V2, 82)]


def members_of(cls):
    return {k: v for k, v in vars(cls).items() if type(v) is cls}


@pytest.mark.parametrize("name,table,count", MAPS, ids=[m[0] for m in MAPS])
def test_register_map(name, table, count):
    cls = getattr(zelto, name)
    assert len(table) == count and len({n for n, _ in table}) == count
    numbers = [v for _, v in table]
    assert numbers == sorted(set(numbers)), "declared in strictly ascending order"
    assert {k: int(v) for k, v in members_of(cls).items()} == dict(table)

    for member, number in table:
        attr = getattr(cls, member)
        assert int(attr) == number
        assert attr == number and not (attr != number)
        assert attr != number + 65536 and not (attr == number + 65536)
        assert attr != -number
        assert str(attr) == repr(attr) == f"{name}.{member}"
        assert not hasattr(attr, "int_value")
        with pytest.raises(TypeError):
            hash(attr)
        with pytest.raises(TypeError):
            attr < attr  # noqa: B015
        with pytest.raises(AttributeError):
            attr.value = 1

    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls(900)
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        cls()
    assert cls.__doc__ is None and cls.__text_signature__ is None


def test_register_maps_between_classes():
    V1, V2 = zelto.RegisterAddressV1, zelto.RegisterAddressV2
    assert V1.EnterOta == 900 and V2.EnterOta == 900
    assert V1.EnterOta != V2.EnterOta and not (V1.EnterOta == V2.EnterOta)
    assert int(V1.Force) == 1002 == int(V2.BaudrateCAN)
    assert V1.GetVoltage == 2024
    assert V2.GetTouchRawDataPinky == 4348 and V2.GetTouchRawDataPinky != 4348 + 65536
    assert repr(V2.GetMultiFinger3DForce) == "RegisterAddressV2.GetMultiFinger3DForce"
    assert repr(V1.GetPinkyMutualProximity1) == "RegisterAddressV1.GetPinkyMutualProximity1"
    # an 8-bit enumeration stays limited to 0..255
    assert zelto.Baudrate.Baud115200 != 256
    assert zelto.Baudrate.Baud57600.int_value == 1
    # same names, different numbers
    for member, v1, v2 in [("Speed", 1016, 1034), ("Current", 1023, 1040), ("Led", 1022, 1064),
                           ("Turbo", 1030, 1065), ("GetTouchFwVersion", 4200, 4100), ("SetThumbReset", 4100, 4005)]:
        assert getattr(V1, member) == v1 and getattr(V2, member) == v2
    # numbers held by both maps: eighteen under the same name, twenty-two under different names
    by_number_1 = {v: n for n, v in TABLE_V1}
    by_number_2 = {v: n for n, v in TABLE_V2}
    common = by_number_1.keys() & by_number_2.keys()
    same = sorted(v for v in common if by_number_1[v] == by_number_2[v])
    assert same == [900, 901, 910, 920, 1000, 1001, 1009, 1098, 1099, 1100, 2000, 2006, 2012, 2018, 2025, 3000,
                    3010, 4300]
    assert len(common) - len(same) == 22
