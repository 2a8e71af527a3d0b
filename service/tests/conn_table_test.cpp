// Tests of the relay core under Wine (being written).
