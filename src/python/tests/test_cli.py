"""Store passwords kept out of what the command line tool prints."""
import unittest

from flowloom._cli_redact import Redactor, redact_url

SECRET = "s3cr3t-pw"
URL = f"postgresql://ops:{SECRET}@db.internal:5432/flows"


class RedactTest(unittest.TestCase):
    def test_redact_url(self):
        cases = [
            (URL, "postgresql://ops:***@db.internal:5432/flows"),
            (f"postgres://ops:{SECRET}@db/flows?sslmode=require", "postgres://ops:***@db/flows?sslmode=require"),
            (f"postgresql://db/flows?user=ops&password={SECRET}&sslmode=require",
             "postgresql://db/flows?user=ops&password=***&sslmode=require"),
            (f"host=db password='{SECRET} x' dbname=flows", "host=db password=*** dbname=flows"),
            (f'cannot open "{URL}": refused', 'cannot open "postgresql://ops:***@db.internal:5432/flows": refused'),
            ("postgresql://ops:p@ss@db/flows", "postgresql://ops:***@db/flows"),
            ("postgresql://:pw@db/flows", "postgresql://:***@db/flows"),
            ("postgresql://ops@db.internal:5432/flows", "postgresql://ops@db.internal:5432/flows"),
            ("postgresql://db.internal:5432/flows", "postgresql://db.internal:5432/flows"),
            ("sqlite:///var/lib/flows.db", "sqlite:///var/lib/flows.db"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(redact_url(text), expected)

    def test_a_store_password_is_masked_on_its_own_too(self):
        redactor = Redactor("postgresql://ops:s3cr%40t-pw@db/flows")
        self.assertEqual(redactor.text("login with s3cr@t-pw or s3cr%40t-pw failed"),
                         "login with *** or *** failed")
        # JSON values are masked string by string: the document stays valid.
        self.assertEqual(redactor.value({"s3cr@t-pw": ["x s3cr@t-pw", 1, None]}), {"***": ["x ***", 1, None]})


if __name__ == "__main__":
    unittest.main()
