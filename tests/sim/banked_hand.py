"""One configured process with one simulated hand on the action-sequence and touch register bank,
its register traffic and the module's log records (for the touch and action-sequence bodies)."""
from isolated.common import Records
from sim.sim_action_touch import ActionTouchBank
from sim.sim_hand import SimHand
from wv_zelto_sdk import zelto

records = None
hand = None


def start(firmware, config=None):
    """Configures the module for `config` (the hand's own firmware when not given) and starts the
    hand; returns (hand, bank)."""
    global records, hand
    records = Records()
    zelto.init_config(getattr(zelto.ZeltoFirmwareType, config or firmware))
    bank = ActionTouchBank(firmware)
    hand = SimHand(firmware, bank=bank).start()
    return hand, bank


def traffic():
    """(function, address, values or word) of every request the hand received."""
    return [(r.function, r.address, r.values if r.function == 16 else r.word) for r in hand.recorded()]


def api_lines(level):
    return records.messages("wv_zelto_sdk.zelto.api", level)


async def open_client():
    return await zelto.modbus_open(hand.path, zelto.Baudrate.Baud115200)
