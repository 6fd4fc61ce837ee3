"""Demo of the orvik_sdk module."""
import orvik_sdk


def main() -> None:
    print(f"orvik_sdk {orvik_sdk.__version__}")
    print(f"service UUID:             {orvik_sdk.ORVIK_SERVICE_UUID}")
    print(f"notify characteristic:    {orvik_sdk.ORVIK_TX_CHARACTERISTIC_UUID}")
    print(f"write characteristic:     {orvik_sdk.ORVIK_RX_CHARACTERISTIC_UUID}")


if __name__ == "__main__":
    main()
